// The items of a streaming model response as run events for the desktop
// shell: visible text as `message_delta`, reasoning as `thinking`, the first
// item of each tool call as `run_phase` and `tool_call_started`, and the live
// preview of `write_file`. Text and reasoning are coalesced: a buffer is sent
// once it holds 16 bytes or 16 ms have passed since its last flush. Once the
// model calls a real tool, the text streamed with it is withdrawn
// (`message_reset` "tool_companion") and later text of that response stays
// off the screen. REQUIRES: external synchronization (one response's consumer).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include <hadrel_lib/agent/run/llm_stream_preview.hpp>
#include <hadrel_llm/llm_types.hpp>

namespace hadrel::agent_runtime {
class RunEventSink;
}

namespace hadrel::app::agent_run {

using SteadyTime = std::chrono::steady_clock::time_point;
using SteadyNow = std::function<SteadyTime()>;

inline constexpr std::size_t kStreamFlushBytes = 16;
inline constexpr std::chrono::milliseconds kStreamFlushInterval{16};

// The reasons a streamed answer is withdrawn.
inline constexpr std::string_view kResetToolCompanion = "tool_companion";
inline constexpr std::string_view kResetCorrection = "correction";
inline constexpr std::string_view kResetMaxMode = "max_mode";
inline constexpr std::string_view kResetCancel = "cancel";

// What one response attempt has streamed so far; the consumer sets it up
// fresh for every attempt.
struct StreamBuffers {
  std::string visible_text;  // everything visible the model wrote, shown or not
  std::string pending_text;
  SteadyTime last_text_flush{};
  std::string reasoning;
  std::string pending_reasoning;
  SteadyTime last_reasoning_flush{};
  bool streamed = false;  // a message_delta went out and was not withdrawn since
  bool published = false;  // a message_delta went out in this attempt
  bool restart = false;
  bool real_tool_call = false;
  std::set<std::uint64_t> announced;  // tool-call indices already announced

  // Empty buffers, flags cleared, both flush times at `now`.
  static StreamBuffers fresh(SteadyTime now);
};

// Turns the items of one response into run events, in item order. Safe for
// concurrent use: items arrive on the client's thread while the run's task
// flushes held text.
class StreamItemHandler {
 public:
  // `sink`, `buffers` and `preview` (may be null) must outlive the handler.
  StreamItemHandler(agent_runtime::RunEventSink& sink, std::string run_id, StreamBuffers& buffers,
                    WritePreviewScope* preview, SteadyNow now);

  void handle(const llm::LlmStreamEvent& item);

  // Flushes pending text and reasoning held for the flush interval: a stream
  // that stalls after a short delta still shows it.
  void flush_held();

  // The handler as the LLM client's stream callback.
  llm::LlmEventSink as_event_sink();

 private:
  void on_text(const std::string& text);
  void on_reasoning(const std::string& text);
  void on_tool_call(const llm::ToolCallStart& call);

  agent_runtime::RunEventSink& sink_;
  std::string run_id_;
  StreamBuffers& buffers_;
  WritePreviewScope* preview_;
  SteadyNow now_;
  std::mutex mutex_;  // guards the buffers while items and held-text flushes meet
};

void handle_stream_item(StreamItemHandler& handler, const llm::LlmStreamEvent& item);

// `message_delta` with the buffer when it is not empty; empties it and sets the flush time.
void flush_text_buffer(agent_runtime::RunEventSink& sink, std::string_view run_id, std::string& buffer,
                       SteadyTime& last_flush, SteadyTime now);

// `thinking` with the buffer when it holds a meaningful character; empties a
// non-empty buffer and sets the flush time either way.
void flush_reasoning_buffer(agent_runtime::RunEventSink& sink, std::string_view run_id, std::string& buffer,
                            SteadyTime& last_flush, SteadyTime now);

// Empties the pending text; when something was streamed, withdraws it with
// `message_reset` and clears the streamed flag.
void retract_streamed_text(agent_runtime::RunEventSink& sink, std::string_view run_id, std::string& buffer,
                           bool& streamed, std::string_view reason);

// Reconciles what was streamed (`previous`) with a new full snapshot: the
// missing tail is sent; a diverging text is withdrawn ("correction") and sent whole.
void merge_text_snapshot(agent_runtime::RunEventSink& sink, std::string_view run_id, std::string& buffer,
                         SteadyTime& last_flush, SteadyTime now, std::string_view previous, std::string_view next,
                         bool& streamed, bool restart);

// `message_reset` with the reason, preceded by `attempt_reset` for "correction".
void emit_message_reset(agent_runtime::RunEventSink& sink, std::string_view run_id, std::string_view reason);

// True when the text has a character other than white space, ASCII
// punctuation and symbols, the middle dot, the CJK marks U+3001, U+3002 and
// U+300C-U+3011, the full-width ！ ： ； ？, en and em dashes and the ellipsis.
bool has_meaningful_char(std::string_view text);

// The activity word of a tool ("planning", "verifying", "generating",
// "finalizing", "waiting_user"; "executing" for every other name).
std::string_view tool_phase(std::string_view tool_name);

// `leave`, `think`, `ask_user` and `finish`: calls that do not withdraw the text beside them.
bool is_text_companion_tool(std::string_view tool_name);

}  // namespace hadrel::app::agent_run
