#include "input_source.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <device_agent/rpc_envelope.hpp>
#include <hadrel_util/notify.hpp>
#include <hadrel_util/thread_name.hpp>
#include <hadrel_util/unique_fd.hpp>

namespace hadrel::device_agent {
// Named rather than anonymous: coroutine frames hold these types, and unity
// builds would otherwise give the frames internal-linkage members.
namespace input_source_detail {

// Read on the loop's own worker: a frame that arrives wakes that worker alone,
// with no thread in between.
class PolledInput final : public InputSource, public std::enable_shared_from_this<PolledInput> {
 public:
  // A regular file is never waited for: its reads do not block, and the poller cannot wait on it.
  PolledInput(const LoopStrand& strand, hadrel::util::UniqueFd fd, FrameReader::ReadCall call, bool pollable)
      : strand_(strand), descriptor_(strand, fd.get()), reader_(fd.release(), kMaxFrameBytes, call, pollable) {}

  std::optional<FrameEvent> try_next() override {
    if (wait_error_) {
      auto failed = std::move(*wait_error_);
      wait_error_.reset();
      return InputReadError{std::move(failed)};
    }
    return reader_.try_next();
  }

  boost::asio::awaitable<void> wait() override {
    boost::system::error_code ec;
    co_await descriptor_.async_wait(boost::asio::posix::descriptor_base::wait_read,
                                    boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    // A wait that cannot be done ends the input like a failed read would.
    if (ec && ec != boost::asio::error::operation_aborted) {
      wait_error_ = IoError::from_errno(ec.category() == boost::system::system_category() ? ec.value() : EIO);
    }
  }

  // The descriptor belongs to the loop's strand, so the cancel runs there.
  void wake() override {
    boost::asio::post(strand_, [weak = weak_from_this()] {
      if (auto self = weak.lock()) {
        boost::system::error_code ignored;
        self->descriptor_.cancel(ignored);
      }
    });
  }

  void close() override {}

 private:
  LoopStrand strand_;
  boost::asio::posix::stream_descriptor descriptor_;  // owns the descriptor
  FrameReader reader_;
  std::optional<IoError> wait_error_;
};

// Frames read ahead by the input thread. Bounded by count and bytes, so a fast
// writer of standard input cannot make the core hold more than a few megabytes.
class FrameQueue {
 public:
  explicit FrameQueue(const boost::asio::any_io_executor& ex) : ready_(ex) {}

  // Blocks the input thread while the queue is full; false once closed. Frames
  // go in batches, so reader and loop wake each other once per read, not per frame.
  bool push(std::vector<FrameEvent>& batch) {
    {
      std::unique_lock lock(mutex_);
      space_.wait(lock, [&] { return closed_ || queue_.empty() || (queue_.size() < kDepth && bytes_ < kBytes); });
      if (closed_) return false;
      for (auto& event : batch) {
        bytes_ += event_bytes(event);
        queue_.push_back(std::move(event));
      }
    }
    batch.clear();
    ready_.notify();
    return true;
  }

  std::optional<FrameEvent> try_pop() {
    std::lock_guard guard(mutex_);
    if (queue_.empty()) return std::nullopt;
    auto event = std::move(queue_.front());
    queue_.pop_front();
    bytes_ -= event_bytes(event);
    // Wake the input thread only once the queue has room for a good batch again.
    if (queue_.size() == kDepth / 2 || queue_.empty()) space_.notify_one();
    return event;
  }

  boost::asio::awaitable<void> wait() { co_await ready_.wait(); }
  void wake() noexcept { ready_.notify(); }

  void close() {
    std::lock_guard guard(mutex_);
    closed_ = true;
    space_.notify_all();
  }

 private:
  static std::size_t event_bytes(const FrameEvent& event) {
    const auto* frame = std::get_if<InputFrame>(&event);
    return frame ? frame->text.size() : 0;
  }

  static constexpr std::size_t kDepth = 1024;
  static constexpr std::size_t kBytes = 4 * 1024 * 1024;
  std::size_t bytes_ = 0;
  std::mutex mutex_;
  std::condition_variable space_;
  std::deque<FrameEvent> queue_;
  bool closed_ = false;
  hadrel::util::Notify ready_;
};

constexpr std::size_t kInputBatch = 256;

// For inputs the poller cannot wait on as they are: a blocking read of an idle
// input cannot be interrupted, so the thread is detached and the process ends
// without it.
class ThreadedInput final : public InputSource {
 public:
  ThreadedInput(int fd, const LoopStrand& strand) : queue_(std::make_shared<FrameQueue>(strand)) {
    std::thread([fd, queue = queue_] {
      hadrel::util::set_current_thread_name("hadrel-stdin");
      FrameReader reader(fd, kMaxFrameBytes);
      std::vector<FrameEvent> batch;
      for (;;) {
        batch.push_back(reader.next());
        const auto& event = batch.back();
        const bool last = std::holds_alternative<InputEof>(event) || std::holds_alternative<InputReadError>(event);
        if (last || !reader.frame_buffered() || batch.size() >= kInputBatch) {
          if (!queue->push(batch) || last) return;
        }
      }
    }).detach();
  }

  std::optional<FrameEvent> try_next() override { return queue_->try_pop(); }
  boost::asio::awaitable<void> wait() override { co_await queue_->wait(); }
  void wake() override { queue_->wake(); }
  void close() override { queue_->close(); }

 private:
  std::shared_ptr<FrameQueue> queue_;
};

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

}  // namespace input_source_detail
using namespace input_source_detail;

std::shared_ptr<InputSource> open_input_source(int fd, const LoopStrand& strand) {
  if (auto owned = own_nonblocking(fd)) {
    try {
      return std::make_shared<PolledInput>(strand, std::move(owned->fd), owned->call, owned->pollable);
    } catch (const boost::system::system_error&) {
      // The poller refused the descriptor; the thread reads the original.
    }
  }
  return std::make_shared<ThreadedInput>(fd, strand);
}

}  // namespace hadrel::device_agent
