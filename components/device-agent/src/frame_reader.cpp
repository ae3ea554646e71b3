#include <device_agent/frame_reader.hpp>

#include <cerrno>
#include <cstring>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <hadrel_util/text.hpp>

namespace hadrel::device_agent {

FrameReader::FrameReader(int fd, std::size_t max_frame_bytes, ReadCall call, bool short_read_drains)
    : fd_(fd), call_(call), short_read_drains_(short_read_drains), max_frame_bytes_(max_frame_bytes) {}

FrameReader::Refill FrameReader::refill() {
  for (;;) {
    if (call_ == ReadCall::read_when_ready) {
      pollfd pfd{fd_, POLLIN, 0};
      const int ready = ::poll(&pfd, 1, 0);
      if (ready == 0) return Refill::would_block;
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) {
        error_ = IoError::from_errno(errno);
        return Refill::end;
      }
    }
    const ssize_t n = call_ == ReadCall::recv_dontwait ? ::recv(fd_, buffer_.data(), buffer_.size(), MSG_DONTWAIT)
                                                       : ::read(fd_, buffer_.data(), buffer_.size());
    if (n > 0) {
      begin_ = 0;
      end_ = static_cast<std::size_t>(n);
      drained_ = short_read_drains_ && end_ < buffer_.size();
      return Refill::data;
    }
    if (n == 0) {
      eof_ = true;
      return Refill::end;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Refill::would_block;
    error_ = IoError::from_errno(errno);
    return Refill::end;
  }
}

void FrameReader::fill_blocking() {
  if (begin_ != end_ || eof_ || error_) return;
  const ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
  if (n > 0) {
    begin_ = 0;
    end_ = static_cast<std::size_t>(n);
    drained_ = short_read_drains_ && end_ < buffer_.size();
  } else if (n == 0) {
    eof_ = true;
  } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
    // The description does not block after all: wait for readiness instead.
    pollfd pfd{fd_, POLLIN, 0};
    (void)::poll(&pfd, 1, -1);
  } else if (errno != EINTR) {
    error_ = IoError::from_errno(errno);
  }
}

bool FrameReader::frame_buffered() const noexcept {
  return std::memchr(buffer_.data() + begin_, '\n', end_ - begin_) != nullptr;
}

FrameEvent FrameReader::next() {
  for (;;) {
    if (auto event = try_next()) return std::move(*event);
    // Nothing to read on a descriptor that does not block: wait until there is.
    pollfd pfd{fd_, POLLIN, 0};
    if (::poll(&pfd, 1, -1) < 0 && errno != EINTR) {
      eof_ = true;
      return InputReadError{IoError::from_errno(errno)};
    }
  }
}

std::optional<FrameEvent> FrameReader::try_next() {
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
      if (drained_ && !eof_ && !error_) {
        drained_ = false;  // the caller waits for more; then it is read
        return std::nullopt;
      }
      const auto refilled = (eof_ || error_) ? Refill::end : refill();
      if (refilled == Refill::would_block) return std::nullopt;
      if (refilled == Refill::end) {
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
