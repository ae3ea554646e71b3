#include <device_agent/output_writer.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <csignal>
#include <future>
#include <thread>

#include <gtest/gtest.h>

namespace hadrel::device_agent {
namespace {

template <class T>
T run_on(boost::asio::io_context& io, boost::asio::awaitable<T> aw) {
  auto fut = boost::asio::co_spawn(io, std::move(aw), boost::asio::use_future);
  io.restart();
  io.run();
  return fut.get();
}

struct Pipe {
  Pipe() { EXPECT_EQ(::pipe(fds), 0); }
  ~Pipe() {
    if (fds[0] >= 0) ::close(fds[0]);
    if (fds[1] >= 0) ::close(fds[1]);
  }
  std::string drain() {
    ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
    std::string out;
    char buf[65536];
    for (;;) {
      const auto n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }
  int fds[2] = {-1, -1};
};

TEST(OutputWriter, FramesAreWrittenWholeInSubmissionOrder) {
  boost::asio::io_context io;
  Pipe pipe;
  OutputWriter writer(pipe.fds[1]);
  auto writes = [&]() -> boost::asio::awaitable<bool> {
    bool ok = true;
    for (int i = 0; i < 5; ++i) ok = ok && (co_await writer.write_frame("{\"n\":" + std::to_string(i) + "}")).has_value();
    co_return ok;
  };
  EXPECT_TRUE(run_on(io, writes()));
  EXPECT_EQ(pipe.drain(), "{\"n\":0}\n{\"n\":1}\n{\"n\":2}\n{\"n\":3}\n{\"n\":4}\n");
}

TEST(OutputWriter, ClosedReaderFailsWithBrokenPipe) {
  std::signal(SIGPIPE, SIG_IGN);  // as the core's entry does
  boost::asio::io_context io;
  Pipe pipe;
  ::close(pipe.fds[0]);
  pipe.fds[0] = -1;
  OutputWriter writer(pipe.fds[1]);
  auto result = run_on(io, writer.write_frame("{}"));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, IoKind::BrokenPipe);
}

TEST(OutputWriter, GoingOutHookRunsOnceBeforeTheWriterResumes) {
  boost::asio::io_context io;
  Pipe pipe;
  OutputWriter writer(pipe.fds[1]);
  int hooks = 0;
  auto written = [&]() -> boost::asio::awaitable<int> {
    auto op = writer.write_frame("{}", [&] { ++hooks; });
    (void)co_await std::move(op);
    co_return hooks;
  };
  EXPECT_EQ(run_on(io, written()), 1);
  EXPECT_EQ(pipe.drain(), "{}\n");
}

TEST(OutputWriter, DetachedFrameOnAFreeOutputIsWrittenBeforeTheCallReturns) {
  Pipe pipe;
  OutputWriter writer(pipe.fds[1]);
  std::optional<WriteResult> result;
  writer.write_frame_detached("{\"n\":1}", [&](const WriteResult& r) { result = r; });
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->has_value());
  EXPECT_EQ(pipe.drain(), "{\"n\":1}\n");
}

// The read loop hands its answers over this way: it must never wait for the
// writer holding the output, and its frame still goes out whole, in turn.
TEST(OutputWriter, DetachedFrameQueuesBehindABusyWriterWithoutWaiting) {
  Pipe pipe;
  ::fcntl(pipe.fds[1], F_SETPIPE_SZ, 4096);
  OutputWriter writer(pipe.fds[1], OutputWriter::Options{std::chrono::seconds(20)});
  const std::string big(64 * 1024, 'x');
  std::promise<void> holding;
  boost::asio::io_context io;
  auto first = boost::asio::co_spawn(io, writer.write_frame(big, [&] { holding.set_value(); }), boost::asio::use_future);
  std::thread runner([&] { io.run(); });
  holding.get_future().wait();  // the first frame holds the output; the pipe is full

  std::promise<WriteResult> done;
  auto detached = done.get_future();
  writer.write_frame_detached("{\"n\":1}", [&](const WriteResult& r) { done.set_value(r); });
  EXPECT_EQ(detached.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  const std::string expected = big + "\n{\"n\":1}\n";
  std::string out;
  char buf[65536];
  while (out.size() < expected.size()) {
    const auto n = ::read(pipe.fds[0], buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  runner.join();
  EXPECT_TRUE(first.get().has_value());
  EXPECT_TRUE(detached.get().has_value());
  EXPECT_EQ(out, expected);
}

TEST(OutputWriter, FullPipeThatNobodyReadsTimesOut) {
  boost::asio::io_context io;
  Pipe pipe;
  ::fcntl(pipe.fds[1], F_SETPIPE_SZ, 4096);
  OutputWriter writer(pipe.fds[1], OutputWriter::Options{std::chrono::milliseconds(50)});
  auto result = run_on(io, writer.write_frame(std::string(256 * 1024, 'x')));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, IoKind::TimedOut);
  EXPECT_EQ(result.error().message, "stdio writer stalled");
}

}  // namespace
}  // namespace hadrel::device_agent
