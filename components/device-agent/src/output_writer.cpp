#include <device_agent/output_writer.hpp>

#include <cerrno>
#include <deque>
#include <mutex>
#include <optional>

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

namespace hadrel::device_agent {
namespace {

using Clock = std::chrono::steady_clock;
using WriteHandler = boost::asio::any_completion_handler<void(WriteResult)>;

// A pipe that reports writable takes at least one page without blocking, so
// chunks of this size keep every blocking write call within its time bound.
constexpr std::size_t kPipeChunk = 4096;
constexpr std::size_t kFileChunk = 1 << 20;

std::string_view write_failure_reason(IoKind kind) {
  switch (kind) {
    case IoKind::TimedOut: return "writerTimeout";
    case IoKind::BrokenPipe: return "brokenPipe";
    default: return "writerIoFailure";
  }
}

}  // namespace

struct OutputWriter::Impl {
  struct Job {
    std::string frame;  // body and its line feed
    std::size_t body_len;
    WriteHandler handler;
    boost::asio::any_io_executor executor;  // where the writer's coroutine resumes
  };

  Impl(int fd_in, Options opts) : fd(fd_in), options(opts) {
    struct stat st {};
    chunk = (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) ? kFileChunk : kPipeChunk;
  }

  // Writes one frame with blocking calls, each bounded by the call bound.
  WriteResult write_blocking(const Job& job) const {
    const auto& frame = job.frame;
    std::size_t off = 0;
    auto fail = [&](IoError error) -> WriteResult {
      const std::string_view stage = off < job.body_len ? "body" : "newline";
      hadrel::util::write_stderr_line(fmt::format(
          "hadrel_stdio event=writeFailure reason={} io_kind={} stage={} total_bytes={} written_bytes_lower_bound={}",
          write_failure_reason(error.kind), io_kind_name(error.kind), stage, frame.size(), off));
      return std::unexpected(std::move(error));
    };
    while (off < frame.size()) {
      const auto deadline = Clock::now() + options.call_bound;
      for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return fail(IoError{IoKind::TimedOut, "stdio writer stalled"});
        pollfd pfd{fd, POLLOUT, 0};
        const int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return fail(IoError::from_errno(errno));
        if (ready == 0) return fail(IoError{IoKind::TimedOut, "stdio writer stalled"});
        break;
      }
      const auto want = std::min(frame.size() - off, chunk);
      const ssize_t n = ::write(fd, frame.data() + off, want);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return fail(IoError::from_errno(errno));
      }
      if (n == 0) return fail(IoError{IoKind::WriteZero, "failed to write whole buffer"});
      off += static_cast<std::size_t>(n);
    }
    // Frames go straight to the descriptor, so there is nothing left to flush.
    return {};
  }

  static void complete(Job& job, WriteResult result) {
    boost::asio::post(job.executor,
                      [h = std::move(job.handler), r = std::move(result)]() mutable { std::move(h)(std::move(r)); });
  }

  // Takes the turn when idle and writes every queued frame in order; otherwise queues.
  void submit(Job first) {
    {
      std::lock_guard guard(mutex);
      if (busy) {
        queue.push_back(std::move(first));
        return;
      }
      busy = true;
    }
    // Jobs are re-seated with emplace, never move-assigned: the handler type's
    // move assignment recurses without end in this Asio release.
    std::optional<Job> job(std::move(first));
    for (;;) {
      auto result = write_blocking(*job);
      complete(*job, std::move(result));
      std::lock_guard guard(mutex);
      if (queue.empty()) {
        busy = false;
        return;
      }
      job.emplace(std::move(queue.front()));
      queue.pop_front();
    }
  }

  int fd;
  Options options;
  std::size_t chunk;
  std::mutex mutex;
  bool busy = false;
  std::deque<Job> queue;
};

OutputWriter::OutputWriter(int fd) : OutputWriter(fd, Options{}) {}
OutputWriter::OutputWriter(int fd, Options options) : impl_(std::make_shared<Impl>(fd, options)) {}
OutputWriter::~OutputWriter() = default;

boost::asio::awaitable<WriteResult> OutputWriter::write_frame(std::string body) {
  const auto body_len = body.size();
  body.push_back('\n');
  auto ex = co_await boost::asio::this_coro::executor;
  auto initiation = [impl = impl_, body_len, ex](auto handler, std::string frame) {
    impl->submit(Impl::Job{std::move(frame), body_len, WriteHandler(std::move(handler)), ex});
  };
  // Named, not a temporary in the co_await operand: g++ 12 may destroy such temporaries twice.
  auto op = boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(WriteResult)>(
      std::move(initiation), boost::asio::use_awaitable, std::move(body));
  co_return co_await std::move(op);
}

boost::asio::awaitable<WriteResult> write_stdio_frame(OutputWriter& writer, const RpcResponse& response) {
  std::string body;
  body.reserve(128);
  if (!encode_rpc_response(response, body)) co_return std::unexpected(IoError{IoKind::Other, "response encoding failed"});
  auto op = writer.write_frame(std::move(body));
  co_return co_await std::move(op);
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
