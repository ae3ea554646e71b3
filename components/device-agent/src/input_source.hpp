// Where the read loop takes its frames from: standard input, read by the loop
// itself where the runtime can wait for it, else by a thread of its own.
#pragma once

#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>

#include <device_agent/frame_reader.hpp>

namespace hadrel::device_agent {

using LoopStrand = boost::asio::strand<boost::asio::any_io_executor>;

// try_next() and wait() are called by the read loop only, on its strand;
// wake() and close() are safe from any thread.
class InputSource {
 public:
  virtual ~InputSource() = default;

  // The next frame or input condition when one is there without waiting.
  virtual std::optional<FrameEvent> try_next() = 0;

  // Completes once input may be there, or after wake().
  virtual boost::asio::awaitable<void> wait() = 0;

  // Ends the current or next wait early.
  virtual void wake() = 0;

  // Serving ended: no more input is taken.
  virtual void close() = 0;
};

// Reads `fd` on the loop's own strand through the runtime's poller when the
// descriptor allows it without changing flags its other holders see; else
// from a thread of its own that reads ahead.
std::shared_ptr<InputSource> open_input_source(int fd, const LoopStrand& strand);

}  // namespace hadrel::device_agent
