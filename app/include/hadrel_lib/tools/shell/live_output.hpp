// The reader of one output stream of a foreground command: every chunk goes
// into its own capture and into the stream's shared record, and, when the call
// has a tool-call id, is streamed to the shell as `tool_result_delta` events,
// batched to 512 bytes or one event per 80 ms while data keeps arriving.
// REQUIRES external synchronization (one reader per stream).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <hadrel_lib/tools/shell/output_capture.hpp>

namespace hadrel::agent_runtime {
class RunEventSink;
}  // namespace hadrel::agent_runtime

namespace hadrel::agent_core {
struct SandboxPathPolicy;
}  // namespace hadrel::agent_core

namespace hadrel::app::shell_tool {

inline constexpr std::uint64_t kReaderCaptureBytes = 524'288;
inline constexpr std::uint64_t kSharedCaptureBytes = 1'048'576;
inline constexpr std::size_t kLiveReadBytes = 2048;

struct LiveStreamTarget {
  std::string channel;  // "stdout" or "stderr"
  std::string run_id;
  std::string call_id;  // empty: nothing is streamed
  std::shared_ptr<agent_runtime::RunEventSink> events;
  std::shared_ptr<const agent_core::SandboxPathPolicy> sandbox;  // host-path redaction
};

class LiveOutputReader {
 public:
  using Clock = std::chrono::steady_clock;
  LiveOutputReader(LiveStreamTarget target, std::shared_ptr<SharedOutput> shared,
                   std::function<Clock::time_point()> now = Clock::now);

  void on_chunk(std::string_view bytes);
  // End of stream: what is left undecoded and pending goes out.
  void on_end();
  void on_read_error();
  // The reader's own capture, head and tail.
  std::string finish() const { return capture_.finish(); }
  const std::shared_ptr<SharedOutput>& shared() const noexcept { return shared_; }

 private:
  void emit_pending();

  LiveStreamTarget target_;
  std::shared_ptr<SharedOutput> shared_;
  std::function<Clock::time_point()> now_;
  OutputCapture capture_;
  std::string undecoded_;
  std::string pending_;
  Clock::time_point last_emit_;
};

// Decodes as much of `bytes` as forms characters: invalid sequences become
// U+FFFD, an incomplete sequence at the end stays in `undecoded`.
std::string decode_utf8_chunk(std::string& undecoded, std::string_view bytes);

}  // namespace hadrel::app::shell_tool
