// The single writer of standard output: whole frames, first come first served,
// every write call bounded in time so a stuck reader never blocks the core forever.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <device_agent/io_error.hpp>

namespace hadrel::device_agent {

struct RpcResponse;

using WriteResult = std::expected<void, IoError>;

// Safe for concurrent use: frames are serialised in the order they were handed in.
class OutputWriter {
 public:
  struct Options {
    std::chrono::milliseconds call_bound{2000};
  };

  // Does not take ownership of `fd`.
  explicit OutputWriter(int fd);
  OutputWriter(int fd, Options options);
  ~OutputWriter();
  OutputWriter(const OutputWriter&) = delete;
  OutputWriter& operator=(const OutputWriter&) = delete;

  // Writes `body` followed by one line feed. On failure the write-failure line
  // is printed on standard error and the error returned. `on_going_out` runs
  // on the writing thread once the frame holds the output and its bytes are
  // being written, before the caller resumes.
  boost::asio::awaitable<WriteResult> write_frame(std::string body, std::function<void()> on_going_out = {});

  // As write_frame, for a thread outside the runtime: the calling thread
  // writes the frame when the output is free, else waits until the thread
  // holding the output has written it behind the frames queued before it.
  WriteResult write_frame_blocking(std::string body);

  using Completion = std::move_only_function<void(const WriteResult&)>;
  // As write_frame, without waiting for other writers: the frame is written
  // at once when the output is free, else queued behind the frames already
  // waiting and written by the thread that holds the output. `done` runs on
  // the thread that wrote the frame, once it is written or failed; it must
  // not block.
  void write_frame_detached(std::string body, Completion done);

  // As write_frame_detached for several frames at once, in their order; they
  // go out together when the output is free. Takes the frames out of `frames`.
  struct DetachedFrame {
    std::string body;
    Completion done;
  };
  void write_frames_detached(std::vector<DetachedFrame>& frames);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// Encodes a record and writes it as one frame; an encoding failure is kind Other.
boost::asio::awaitable<WriteResult> write_stdio_frame(OutputWriter& writer, const RpcResponse& response,
                                                     std::function<void()> on_going_out = {});
WriteResult write_stdio_frame_blocking(OutputWriter& writer, const RpcResponse& response);
boost::asio::awaitable<WriteResult> write_stdio_notification(OutputWriter& writer, std::string_view method,
                                                            const nlohmann::json& params);

}  // namespace hadrel::device_agent
