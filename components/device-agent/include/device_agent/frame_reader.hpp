// Cuts standard input into newline-delimited frames with a size limit.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <variant>

#include <device_agent/io_error.hpp>

namespace hadrel::device_agent {

struct InputFrame {
  std::string text;  // valid UTF-8, without its line feed
};
struct FrameOversized {};
struct FrameInvalidUtf8 {};
struct InputEof {};
struct InputReadError {
  IoError error;
};

using FrameEvent = std::variant<InputFrame, FrameOversized, FrameInvalidUtf8, InputEof, InputReadError>;

// REQUIRES: external synchronization (one reading thread).
class FrameReader {
 public:
  // How the descriptor is read: a plain read(), recv() that never blocks
  // (for a socket whose flags are shared with other holders), or a read()
  // only once a poll without waiting found input (for a descriptor that
  // blocks: one waited for in its read, or one shared with other holders).
  enum class ReadCall { read, recv_dontwait, read_when_ready };

  // Does not take ownership of `fd`. `short_read_drains`: a read that filled
  // less than the buffer emptied the descriptor, so try_next() reports nothing
  // to read instead of asking again (for callers that then wait for readiness).
  FrameReader(int fd, std::size_t max_frame_bytes, ReadCall call = ReadCall::read, bool short_read_drains = false);

  // The next frame or input condition; after end of input every call reports it
  // again. Blocks until one is there, also on a non-blocking descriptor.
  FrameEvent next();

  // As next(), but none when the descriptor has nothing to read right now; the
  // partial frame is kept for the next call.
  std::optional<FrameEvent> try_next();

  // For a descriptor that blocks: when nothing is buffered, waits in a read
  // until input, its end or an error is there, or a signal interrupts it.
  void fill_blocking();

  // True when the next frame is already buffered, so next() will not block.
  bool frame_buffered() const noexcept;

 private:
  enum class Refill { data, end, would_block };
  Refill refill();  // end: end of input or an error (error_ set)

  int fd_;
  ReadCall call_;
  bool short_read_drains_;
  bool drained_ = false;  // the last read was short
  std::size_t max_frame_bytes_;
  std::array<char, 8192> buffer_{};
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::string frame_;
  bool oversized_ = false;
  bool eof_ = false;
  std::optional<IoError> error_;
};

}  // namespace hadrel::device_agent
