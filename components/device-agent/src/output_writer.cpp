#include <device_agent/output_writer.hpp>

#include <cerrno>
#include <deque>
#include <future>
#include <mutex>
#include <vector>
#include <optional>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <device_agent/rpc_envelope.hpp>
#include <hadrel_util/stderr_line.hpp>
#include <hadrel_util/unique_fd.hpp>

namespace hadrel::device_agent {
// Named rather than anonymous: coroutine frames hold these types, and unity
// builds would otherwise give the frames internal-linkage members.
namespace output_writer_detail {

using Clock = std::chrono::steady_clock;
using WriteHandler = boost::asio::any_completion_handler<void(WriteResult)>;

// Without a private non-blocking description, a pipe that reports writable
// takes at least one page without blocking, so chunks of this size keep every
// blocking write call within its time bound.
constexpr std::size_t kPipeChunk = 4096;
// Frames queued behind a busy writer go out together, up to this much at once.
constexpr std::size_t kBatchBytes = 1 << 20;

std::string_view write_failure_reason(IoKind kind) {
  switch (kind) {
    case IoKind::TimedOut: return "writerTimeout";
    case IoKind::BrokenPipe: return "brokenPipe";
    default: return "writerIoFailure";
  }
}

// A pipe reopened through /proc is a new open file description of the same
// pipe: it can be made non-blocking without touching the descriptor the parent
// shares with us.
int open_private_nonblocking(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) return -1;
  const auto path = fmt::format("/proc/self/fd/{}", fd);
  return ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
}

}  // namespace output_writer_detail
using namespace output_writer_detail;

struct OutputWriter::Impl {
  struct Job {
    std::string frame;  // body and its line feed
    std::size_t body_len;
    std::function<void()> on_going_out;
    Completion done;  // runs on the writing thread
  };

  Impl(int fd_in, Options opts) : options(opts) {
    private_fd = hadrel::util::UniqueFd(open_private_nonblocking(fd_in));
    fd = private_fd.valid() ? private_fd.get() : fd_in;
    struct stat st {};
    const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    chunk = (private_fd.valid() || regular) ? kBatchBytes : kPipeChunk;
  }

  // Waits until the descriptor takes bytes again, at most until `deadline`.
  std::expected<void, IoError> wait_writable(Clock::time_point deadline) const {
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return std::unexpected(IoError{IoKind::TimedOut, "stdio writer stalled"});
      pollfd pfd{fd, POLLOUT, 0};
      const int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return std::unexpected(IoError::from_errno(errno));
      if (ready == 0) return std::unexpected(IoError{IoKind::TimedOut, "stdio writer stalled"});
      return {};
    }
  }

  // Writes `bytes` whole; each write call is bounded by the call bound. `off`
  // tells how far it got, also on failure.
  std::expected<void, IoError> write_all(std::string_view bytes, std::size_t& off) const {
    off = 0;
    while (off < bytes.size()) {
      const auto deadline = Clock::now() + options.call_bound;
      if (!private_fd.valid()) {
        if (auto ready = wait_writable(deadline); !ready) return ready;
      }
      for (;;) {
        const auto want = std::min(bytes.size() - off, chunk);
        const ssize_t n = ::write(fd, bytes.data() + off, want);
        if (n > 0) {
          off += static_cast<std::size_t>(n);
          break;
        }
        if (n == 0) return std::unexpected(IoError{IoKind::WriteZero, "failed to write whole buffer"});
        if (errno == EINTR) continue;
        if (errno != EAGAIN) return std::unexpected(IoError::from_errno(errno));
        if (auto ready = wait_writable(deadline); !ready) return ready;
      }
    }
    // Frames go straight to the descriptor, so there is nothing left to flush.
    return {};
  }

  static void print_failure(const IoError& error, std::size_t frame_bytes, std::size_t body_len, std::size_t written) {
    const std::string_view stage = written < body_len ? "body" : "newline";
    hadrel::util::write_stderr_line(fmt::format(
        "hadrel_stdio event=writeFailure reason={} io_kind={} stage={} total_bytes={} written_bytes_lower_bound={}",
        write_failure_reason(error.kind), io_kind_name(error.kind), stage, frame_bytes, written));
  }

  WriteResult write_one(const std::string& frame, std::size_t body_len) const {
    std::size_t off = 0;
    auto written = write_all(frame, off);
    if (!written) print_failure(written.error(), frame.size(), body_len, off);
    return written;
  }

  // Writes several queued frames with as few calls as possible and answers each
  // frame's writer: frames wholly written succeed, the rest share the failure.
  void write_batch(std::vector<Job>& jobs) const {
    std::string joined;
    for (const auto& job : jobs) {
      joined += job.frame;
      if (job.on_going_out) job.on_going_out();
    }
    std::size_t off = 0;
    auto written = write_all(joined, off);
    std::size_t start = 0;
    bool reported = false;
    for (auto& job : jobs) {
      const std::size_t end = start + job.frame.size();
      if (written || off >= end) {
        complete(job, WriteResult{});
      } else {
        if (!reported) {
          print_failure(written.error(), job.frame.size(), job.body_len, off > start ? off - start : 0);
          reported = true;
        }
        complete(job, std::unexpected(written.error()));
      }
      start = end;
    }
  }

  static void complete(Job& job, const WriteResult& result) {
    if (job.done) job.done(result);
  }

  // Writes the frame at once when nobody else is writing; none when busy.
  std::optional<WriteResult> try_write_now(const std::string& frame, std::size_t body_len,
                                           const std::function<void()>& on_going_out) {
    {
      std::lock_guard guard(mutex);
      if (busy) return std::nullopt;
      busy = true;
    }
    if (on_going_out) on_going_out();
    auto result = write_one(frame, body_len);
    drain_queue();
    return result;
  }

  // Writes the frames at once when nobody else is writing, else queues them
  // for the thread holding the turn; never waits for another writer.
  void write_or_queue(std::vector<Job>& jobs) {
    {
      std::lock_guard guard(mutex);
      if (busy) {
        for (auto& job : jobs) queue.emplace_back(std::move(job));
        jobs.clear();
        return;
      }
      busy = true;
    }
    if (jobs.size() == 1) {
      complete(jobs.front(), write_one(jobs.front().frame, jobs.front().body_len));
    } else {
      write_batch(jobs);
    }
    jobs.clear();
    drain_queue();
  }

  // Takes the turn when idle and writes it with whatever queued up; otherwise queues.
  void submit(Job job) {
    {
      std::lock_guard guard(mutex);
      queue.push_back(std::move(job));
      if (busy) return;
      busy = true;
    }
    drain_queue();
  }

  // Writes what queued up while this thread held the turn, then gives the turn back.
  void drain_queue() {
    std::vector<Job> batch;
    for (;;) {
      {
        std::lock_guard guard(mutex);
        if (queue.empty()) {
          busy = false;
          return;
        }
        // Jobs are moved out by construction, never move-assigned: the handler
        // type's move assignment recurses without end in this Asio release.
        std::size_t bytes = 0;
        while (!queue.empty() && (batch.empty() || bytes + queue.front().frame.size() <= kBatchBytes)) {
          bytes += queue.front().frame.size();
          batch.emplace_back(std::move(queue.front()));
          queue.pop_front();
        }
      }
      write_batch(batch);
      batch.clear();
    }
  }

  Options options;
  hadrel::util::UniqueFd private_fd;
  int fd;
  std::size_t chunk;
  std::mutex mutex;
  bool busy = false;
  std::deque<Job> queue;
};

OutputWriter::OutputWriter(int fd) : OutputWriter(fd, Options{}) {}
OutputWriter::OutputWriter(int fd, Options options) : impl_(std::make_shared<Impl>(fd, options)) {}
OutputWriter::~OutputWriter() = default;

boost::asio::awaitable<WriteResult> OutputWriter::write_frame(std::string body, std::function<void()> on_going_out) {
  const auto body_len = body.size();
  body.push_back('\n');
  // Uncontended frames are written by the caller itself, without a hop.
  if (auto written = impl_->try_write_now(body, body_len, on_going_out)) co_return std::move(*written);
  auto ex = co_await boost::asio::this_coro::executor;
  // The awaitable is named and the initiation is not: g++ 12 may destroy
  // temporaries in a co_await operand twice, and a named lambda would put a
  // type without linkage into the coroutine frame.
  auto op = boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(WriteResult)>(
      [impl = impl_, body_len, ex](auto handler, std::string frame, std::function<void()> written_hook) {
        // The writer's coroutine resumes on its own executor, not on the writing thread.
        Completion resume = [h = WriteHandler(std::move(handler)), ex](const WriteResult& result) mutable {
          boost::asio::post(ex, [h = std::move(h), r = result]() mutable { std::move(h)(std::move(r)); });
        };
        impl->submit(Impl::Job{std::move(frame), body_len, std::move(written_hook), std::move(resume)});
      },
      boost::asio::use_awaitable, std::move(body), std::move(on_going_out));
  co_return co_await std::move(op);
}

WriteResult OutputWriter::write_frame_blocking(std::string body) {
  const auto body_len = body.size();
  body.push_back('\n');
  if (auto written = impl_->try_write_now(body, body_len, {})) return std::move(*written);
  // Every write call of the holder is bounded, so this wait is too.
  auto done = std::make_shared<std::promise<WriteResult>>();
  auto result = done->get_future();
  impl_->submit(Impl::Job{std::move(body), body_len, {},
                          [done](const WriteResult& written) { done->set_value(written); }});
  return result.get();
}

void OutputWriter::write_frames_detached(std::vector<DetachedFrame>& frames) {
  std::vector<Impl::Job> jobs;
  jobs.reserve(frames.size());
  for (auto& frame : frames) {
    const auto body_len = frame.body.size();
    frame.body.push_back('\n');
    jobs.push_back(Impl::Job{std::move(frame.body), body_len, {}, std::move(frame.done)});
  }
  frames.clear();
  impl_->write_or_queue(jobs);
}

void OutputWriter::write_frame_detached(std::string body, Completion done) {
  std::vector<DetachedFrame> frames;
  frames.push_back(DetachedFrame{std::move(body), std::move(done)});
  write_frames_detached(frames);
}

boost::asio::awaitable<WriteResult> write_stdio_frame(OutputWriter& writer, const RpcResponse& response,
                                                     std::function<void()> on_going_out) {
  std::string body;
  body.reserve(128);
  if (!encode_rpc_response(response, body)) co_return std::unexpected(IoError{IoKind::Other, "response encoding failed"});
  auto op = writer.write_frame(std::move(body), std::move(on_going_out));
  co_return co_await std::move(op);
}

WriteResult write_stdio_frame_blocking(OutputWriter& writer, const RpcResponse& response) {
  std::string body;
  body.reserve(128);
  if (!encode_rpc_response(response, body)) return std::unexpected(IoError{IoKind::Other, "response encoding failed"});
  return writer.write_frame_blocking(std::move(body));
}

boost::asio::awaitable<WriteResult> write_stdio_notification(OutputWriter& writer, std::string_view method,
                                                            const nlohmann::json& params) {
  std::string body;
  body.reserve(128);
  if (!encode_rpc_notification(method, params, body)) {
    co_return std::unexpected(IoError{IoKind::Other, "notification encoding failed"});
  }
  auto op = writer.write_frame(std::move(body));
  co_return co_await std::move(op);
}

}  // namespace hadrel::device_agent
