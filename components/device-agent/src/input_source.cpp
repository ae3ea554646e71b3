#include "input_source.hpp"

#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <device_agent/rpc_envelope.hpp>

namespace hadrel::device_agent {
namespace {

// A descriptor of our own for `fd`, and how to read and wait on it. A pipe or
// terminal is opened anew through /proc, so that its blocking mode is ours
// alone; a socket is read with a flag per call; a regular file never blocks.
// None when neither works.
struct OwnedInput {
  hadrel::util::UniqueFd fd;
  FrameReader::ReadCall call;
};

std::optional<OwnedInput> own_input(int fd, struct stat& st) {
  if (::fstat(fd, &st) != 0) return std::nullopt;
  if (S_ISSOCK(st.st_mode) || S_ISREG(st.st_mode)) {
    hadrel::util::UniqueFd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!copy.valid()) return std::nullopt;
    if (S_ISSOCK(st.st_mode)) return OwnedInput{std::move(copy), FrameReader::ReadCall::recv_dontwait};
    return OwnedInput{std::move(copy), FrameReader::ReadCall::read};
  }
  // Opened without blocking (a pipe whose writer is gone would block the open
  // itself), then made blocking: the loop's waits are its reads.
  const auto path = fmt::format("/proc/self/fd/{}", fd);
  hadrel::util::UniqueFd reopened(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!reopened.valid()) return std::nullopt;
  const int flags = ::fcntl(reopened.get(), F_GETFL);
  if (flags < 0 || ::fcntl(reopened.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return std::nullopt;
  // A read that finds nothing waits in the read; try_next() asks first.
  return OwnedInput{std::move(reopened), FrameReader::ReadCall::read_when_ready};
}

// The signal that interrupts a waiting read. Its handler does nothing: the
// read returns EINTR because the handler is installed without SA_RESTART.
int read_wake_signal() { return SIGRTMIN + 2; }

void ignore_wake_signal(int) {}

bool install_wake_signal() {
  static const bool installed = [] {
    struct sigaction action {};
    action.sa_handler = ignore_wake_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    return ::sigaction(read_wake_signal(), &action, nullptr) == 0;
  }();
  return installed;
}

hadrel::util::UniqueFd empty_pipe_without_writer() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return {};
  ::close(ends[1]);
  return hadrel::util::UniqueFd(ends[0]);
}

}  // namespace

InputSource::InputSource(int fd) {
  int read_fd = fd;
  auto call = FrameReader::ReadCall::read_when_ready;  // the shared description may block
  struct stat st {};
  if (auto owned = own_input(fd, st)) {
    fd_ = std::move(owned->fd);
    read_fd = fd_.get();
    call = owned->call;
    if (S_ISREG(st.st_mode)) {
      wait_kind_ = WaitKind::none;
    } else if (!S_ISSOCK(st.st_mode)) {
      eof_fd_ = empty_pipe_without_writer();
      if (eof_fd_.valid() && install_wake_signal()) wait_kind_ = WaitKind::read;
    }
  }
  if (wait_kind_ == WaitKind::poll) {
    if (call == FrameReader::ReadCall::read_when_ready && fd_.valid()) {
      // No way to interrupt a blocking read: back to a description that never blocks.
      const int flags = ::fcntl(read_fd, F_GETFL);
      if (flags >= 0 && ::fcntl(read_fd, F_SETFL, flags | O_NONBLOCK) == 0) call = FrameReader::ReadCall::read;
    }
    wake_fd_ = hadrel::util::UniqueFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!wake_fd_.valid()) setup_error_ = IoError::from_errno(errno);
  }
  read_fd_ = read_fd;
  // A short read empties a descriptor that is waited for, so the loop waits
  // at once instead of asking it again.
  reader_ = std::make_unique<FrameReader>(read_fd, kMaxFrameBytes, call, wait_kind_ != WaitKind::none);
}

InputSource::~InputSource() = default;

std::optional<FrameEvent> InputSource::try_next() {
  if (setup_error_) {
    auto failed = std::move(*setup_error_);
    setup_error_.reset();
    return InputReadError{std::move(failed)};
  }
  if (woken_.load()) return std::nullopt;
  auto event = reader_->try_next();
  // After a wake the descriptor reads as ended: that end is not the input's.
  if (woken_.load()) return std::nullopt;
  return event;
}

void InputSource::wait() {
  if (woken_.load()) return;
  switch (wait_kind_) {
    case WaitKind::read: return wait_in_read();
    case WaitKind::poll: return wait_in_poll();
    case WaitKind::none: return;
  }
}

void InputSource::wait_in_read() {
  if (!signal_unblocked_) {
    // The signal may be blocked in the thread this one was started from.
    sigset_t wake_set;
    sigemptyset(&wake_set);
    sigaddset(&wake_set, read_wake_signal());
    ::pthread_sigmask(SIG_UNBLOCK, &wake_set, nullptr);
    signal_unblocked_ = true;
  }
  {
    std::lock_guard guard(reader_mutex_);
    in_read_ = ::pthread_self();
  }
  // A wake() before this point already put the empty pipe in place: the read
  // then ends at once; one during the read interrupts it.
  if (!woken_.load()) reader_->fill_blocking();
  std::lock_guard guard(reader_mutex_);
  in_read_.reset();
}

void InputSource::wait_in_poll() {
  if (!wake_fd_.valid() || poll_invalid_) return;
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
    poll_invalid_ = true;
    return;
  }
  if (fds[1].revents & POLLIN) {
    std::uint64_t count = 0;
    [[maybe_unused]] const auto drained = ::read(wake_fd_.get(), &count, sizeof count);
  }
}

void InputSource::wake() noexcept {
  if (woken_.exchange(true)) return;
  if (wait_kind_ == WaitKind::read) {
    // Reads not started yet find the empty pipe and end; a read already
    // waiting is interrupted by the signal.
    ::dup2(eof_fd_.get(), fd_.get());
    std::lock_guard guard(reader_mutex_);
    if (in_read_) ::pthread_kill(*in_read_, read_wake_signal());
    return;
  }
  if (!wake_fd_.valid()) return;
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto written = ::write(wake_fd_.get(), &one, sizeof one);
}

}  // namespace hadrel::device_agent
