// The head-and-tail capture of one output stream of a command: the larger half
// of the capacity from the beginning, the smaller half from the end, a count of
// everything, and on completion the two parts joined around a marker where the
// middle was dropped. `SharedOutput` is the lockable form shared by a reader,
// the executor and a job that takes the command over, with an optional live log.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <hadrel_util/unique_fd.hpp>

namespace hadrel::app::shell_tool {

inline constexpr std::string_view kMiddleOmittedMarker = "\n[... middle output omitted ...]\n";

// The bytes start a multi-byte UTF-8 character that more bytes could still complete.
bool is_partial_utf8_char(std::string_view bytes);

// REQUIRES external synchronization.
class OutputCapture {
 public:
  explicit OutputCapture(std::uint64_t capacity);

  void append(std::string_view bytes);
  // Head and tail; around the marker when the middle was dropped, cut to whole
  // characters on both sides when the stream is valid UTF-8.
  std::string finish() const;

  std::uint64_t total() const noexcept { return total_; }
  bool valid_utf8() const noexcept { return valid_utf8_; }

 private:
  void check_utf8(std::string_view bytes);
  void push_tail(std::string_view bytes);
  std::string tail_bytes() const;

  std::string head_;
  std::vector<char> tail_;  // ring of tail_capacity_ bytes
  std::size_t tail_start_ = 0;
  std::size_t tail_len_ = 0;
  std::string utf8_pending_;
  std::uint64_t capacity_;
  std::uint64_t head_capacity_;
  std::uint64_t tail_capacity_;
  std::uint64_t total_ = 0;
  bool valid_utf8_ = true;
};

// The log file a job gives a taken-over command; closed when the last holder lets go.
struct LiveLog {
  std::mutex mutex;
  util::UniqueFd fd;
};

// Safe for concurrent use: the capture lock is always taken before the live-log lock.
class SharedOutput {
 public:
  explicit SharedOutput(std::uint64_t capacity);

  // Appends under the lock, then writes the chunk to the live log if one is attached.
  void append(std::string_view bytes);
  std::string finish() const;
  void attach_live_log(std::shared_ptr<LiveLog> log);
  void set_read_error();
  bool read_error() const;
  // No read error and no more than `limit` bytes pushed.
  bool complete(std::uint64_t limit) const;

 private:
  mutable std::mutex mutex_;
  OutputCapture capture_;
  std::shared_ptr<LiveLog> live_log_;
  bool read_error_ = false;
};

}  // namespace hadrel::app::shell_tool
