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

// REQUIRES: external synchronization (one reading thread). Blocking reads.
class FrameReader {
 public:
  // Does not take ownership of `fd`.
  FrameReader(int fd, std::size_t max_frame_bytes);

  // The next frame or input condition; after end of input every call reports it again.
  FrameEvent next();

  // True when the next frame is already buffered, so next() will not block.
  bool frame_buffered() const noexcept;

 private:
  bool refill();  // false at end of input or on error (error_ set)

  int fd_;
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
