// Where the read loop takes its frames from: standard input, read by the
// loop's own thread, with a wait for more that any thread can end early.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

#include <pthread.h>

#include <device_agent/frame_reader.hpp>
#include <hadrel_util/unique_fd.hpp>

namespace hadrel::device_agent {

// REQUIRES: try_next() and wait() from one thread at a time; wake() is safe from any thread.
class InputSource {
 public:
  // Reads `fd` (not owned) through a descriptor of its own, without changing
  // flags its other holders see; failures to set that up show as a read error
  // at the first try_next().
  explicit InputSource(int fd);
  ~InputSource();
  InputSource(const InputSource&) = delete;
  InputSource& operator=(const InputSource&) = delete;

  // The next frame or input condition when one is there without waiting;
  // none once woken.
  std::optional<FrameEvent> try_next();

  // Blocks until input may be there, or until wake() is called (also a call
  // made before the wait started).
  void wait();

  // Ends the current or next wait early, for good: the input is not read after it.
  void wake() noexcept;

 private:
  // How a wait is done: a pipe or terminal has a private blocking description
  // and the wait is the read itself (the cheapest wake-up there is); a socket
  // is polled beside an eventfd; a regular file is never waited for.
  enum class WaitKind { read, poll, none };

  void wait_in_read();
  void wait_in_poll();

  hadrel::util::UniqueFd fd_;       // private description of the input, when one could be made
  int read_fd_ = -1;                // the descriptor read: fd_, or the shared one
  hadrel::util::UniqueFd wake_fd_;  // poll: eventfd that ends a wait
  hadrel::util::UniqueFd eof_fd_;   // read: an empty pipe without writer, put in place of fd_ by wake()
  std::unique_ptr<FrameReader> reader_;
  WaitKind wait_kind_ = WaitKind::poll;  // fixed once constructed
  bool poll_invalid_ = false;            // poll: the descriptor cannot be polled; reads tell instead
  bool signal_unblocked_ = false;        // read: the reading thread lets the wake signal in
  std::optional<IoError> setup_error_;
  std::atomic<bool> woken_{false};
  std::mutex reader_mutex_;               // guards the two below
  std::optional<pthread_t> in_read_;      // the thread waiting in a read, while it does
};

}  // namespace hadrel::device_agent
