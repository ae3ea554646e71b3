// Where the read loop takes its frames from: standard input, read by the
// loop's own thread without blocking, with a wait for more that any thread
// can end early.
#pragma once

#include <memory>
#include <optional>

#include <device_agent/frame_reader.hpp>
#include <hadrel_util/unique_fd.hpp>

namespace hadrel::device_agent {

// REQUIRES: try_next() and wait() from one thread at a time; wake() is safe from any thread.
class InputSource {
 public:
  // Reads `fd` (not owned) through a descriptor of its own that never blocks
  // without changing flags its other holders see; failures to set that up
  // show as a read error at the first try_next().
  explicit InputSource(int fd);
  ~InputSource();
  InputSource(const InputSource&) = delete;
  InputSource& operator=(const InputSource&) = delete;

  // The next frame or input condition when one is there without waiting.
  std::optional<FrameEvent> try_next();

  // Blocks until input may be there, or until wake() is called (also a call
  // made before the wait started).
  void wait();

  // Ends the current or next wait early.
  void wake() noexcept;

 private:
  hadrel::util::UniqueFd fd_;       // private description of the input, when one could be made
  int read_fd_ = -1;                // the descriptor read: fd_, or the shared one
  hadrel::util::UniqueFd wake_fd_;  // eventfd that ends a wait
  std::unique_ptr<FrameReader> reader_;
  bool pollable_ = true;             // false for a regular file: it is never waited for
  std::optional<IoError> setup_error_;
};

}  // namespace hadrel::device_agent
