#include <device_agent/frame_reader.hpp>

#include <cerrno>
#include <cstring>

#include <unistd.h>

#include <hadrel_util/text.hpp>

namespace hadrel::device_agent {

FrameReader::FrameReader(int fd, std::size_t max_frame_bytes) : fd_(fd), max_frame_bytes_(max_frame_bytes) {}

bool FrameReader::refill() {
  for (;;) {
    const ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
    if (n > 0) {
      begin_ = 0;
      end_ = static_cast<std::size_t>(n);
      return true;
    }
    if (n == 0) {
      eof_ = true;
      return false;
    }
    if (errno == EINTR) continue;
    error_ = IoError::from_errno(errno);
    return false;
  }
}

bool FrameReader::frame_buffered() const noexcept {
  return std::memchr(buffer_.data() + begin_, '\n', end_ - begin_) != nullptr;
}

FrameEvent FrameReader::next() {
  auto finish = [this]() -> FrameEvent {
    const bool oversized = oversized_;
    oversized_ = false;
    std::string text = std::move(frame_);
    frame_.clear();
    if (oversized) return FrameOversized{};
    if (!hadrel::util::is_valid_utf8(text)) return FrameInvalidUtf8{};
    return InputFrame{std::move(text)};
  };

  for (;;) {
    if (begin_ == end_) {
      if (eof_ || error_ || !refill()) {
        if (error_) {
          auto err = std::move(*error_);
          error_.reset();
          eof_ = true;  // a failed read ends the input for good
          return InputReadError{std::move(err)};
        }
        if (!frame_.empty() || oversized_) return finish();
        return InputEof{};
      }
    }
    const char* start = buffer_.data() + begin_;
    const std::size_t avail = end_ - begin_;
    const void* nl = std::memchr(start, '\n', avail);
    const std::size_t take = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - start) : avail;
    if (!oversized_) {
      if (frame_.size() + take <= max_frame_bytes_) {
        frame_.append(start, take);
      } else {
        // Drop what was gathered; the rest of this line is skipped unread.
        oversized_ = true;
        frame_.clear();
        frame_.shrink_to_fit();
      }
    }
    begin_ += take;
    if (nl) {
      ++begin_;  // the line feed
      return finish();
    }
  }
}

}  // namespace hadrel::device_agent
