#include "input_source.hpp"

#include <cerrno>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <device_agent/rpc_envelope.hpp>

namespace hadrel::device_agent {
namespace {

// A descriptor of our own for `fd`, and how to read it without blocking. A pipe
// or terminal is opened anew through /proc, so that making it non-blocking does
// not touch the description the parent shares; a socket is read with a flag per
// call; a regular file never blocks. None when neither works.
struct OwnedInput {
  hadrel::util::UniqueFd fd;
  FrameReader::ReadCall call;
  bool pollable;
};

std::optional<OwnedInput> own_nonblocking(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  if (S_ISSOCK(st.st_mode) || S_ISREG(st.st_mode)) {
    hadrel::util::UniqueFd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!copy.valid()) return std::nullopt;
    if (S_ISSOCK(st.st_mode)) return OwnedInput{std::move(copy), FrameReader::ReadCall::recv_dontwait, true};
    return OwnedInput{std::move(copy), FrameReader::ReadCall::read, false};
  }
  const auto path = fmt::format("/proc/self/fd/{}", fd);
  hadrel::util::UniqueFd reopened(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!reopened.valid()) return std::nullopt;
  return OwnedInput{std::move(reopened), FrameReader::ReadCall::read, true};
}

}  // namespace

InputSource::InputSource(int fd) {
  int read_fd = fd;
  auto call = FrameReader::ReadCall::read_when_ready;  // the shared description may block
  if (auto owned = own_nonblocking(fd)) {
    fd_ = std::move(owned->fd);
    read_fd = fd_.get();
    call = owned->call;
    pollable_ = owned->pollable;
  }
  if (pollable_) {
    wake_fd_ = hadrel::util::UniqueFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!wake_fd_.valid()) setup_error_ = IoError::from_errno(errno);
  }
  read_fd_ = read_fd;
  // A short read empties a descriptor that is waited for, so the loop waits
  // at once instead of asking it again.
  reader_ = std::make_unique<FrameReader>(read_fd, kMaxFrameBytes, call, pollable_);
}

InputSource::~InputSource() = default;

std::optional<FrameEvent> InputSource::try_next() {
  if (setup_error_) {
    auto failed = std::move(*setup_error_);
    setup_error_.reset();
    return InputReadError{std::move(failed)};
  }
  return reader_->try_next();
}

void InputSource::wait() {
  if (!pollable_ || !wake_fd_.valid()) return;
  // poll() rather than epoll: the kernel then wakes this thread as the writer's
  // partner on the writer's processor, as it does a blocked read, instead of
  // on whichever processor it slept on.
  pollfd fds[2] = {{read_fd_, POLLIN, 0}, {wake_fd_.get(), POLLIN, 0}};
  const int n = ::poll(fds, 2, -1);
  if (n < 0) {
    // A wait that cannot be done ends the input like a failed read would.
    if (errno != EINTR) setup_error_ = IoError::from_errno(errno);
    return;
  }
  if (fds[0].revents & POLLNVAL) {
    // Nothing to wait on: reads tell what the descriptor holds.
    pollable_ = false;
    return;
  }
  if (fds[1].revents & POLLIN) {
    std::uint64_t count = 0;
    [[maybe_unused]] const auto drained = ::read(wake_fd_.get(), &count, sizeof count);
  }
}

void InputSource::wake() noexcept {
  if (!wake_fd_.valid()) return;
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto written = ::write(wake_fd_.get(), &one, sizeof one);
}

}  // namespace hadrel::device_agent
