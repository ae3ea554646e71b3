#include <hadrel_util/dependency_queue.hpp>

#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include "scratch_dir.hpp"

#include <hadrel_util/cancellation_token.hpp>
#include <hadrel_util/ids.hpp>
#include <hadrel_util/process_runner.hpp>
#include <hadrel_util/runtime.hpp>

namespace hadrel::util {
namespace dependency_queue_test {
namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using asio::awaitable;

awaitable<void> hold_slot(std::optional<DependencyProcessSlot>* out) {
  auto op = dependency_process_queue()->acquire();
  out->emplace(co_await std::move(op));
}

awaitable<void> take_and_record(std::vector<std::string>* log, std::string name) {
  auto op = dependency_process_queue()->acquire();
  auto slot = co_await std::move(op);
  log->push_back(std::move(name));
}

awaitable<void> take_within(std::vector<std::string>* log, std::string name, std::chrono::milliseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto acquire = dependency_process_queue()->acquire();
  auto expiry = timer.async_wait(asio::use_awaitable);
  auto race = std::move(acquire) || std::move(expiry);
  auto first = co_await std::move(race);
  log->push_back(name + (first.index() == 0 ? ": slot" : ": timed out"));
}

// Drives a single-threaded loop by hand so the order of waiters is exact.
class DependencyQueueTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Whatever a test did, the slot must be free again for the next one.
    std::optional<DependencyProcessSlot> slot;
    asio::io_context check;
    asio::co_spawn(check, hold_slot(&slot), asio::detached);
    check.poll();
    EXPECT_TRUE(slot.has_value()) << "the slot was not given back";
  }

  asio::io_context io_;
};

TEST_F(DependencyQueueTest, EveryThreadGetsTheSameQueue) {
  std::vector<std::shared_ptr<DependencyProcessQueue>> seen(8);
  std::vector<std::thread> threads;
  for (auto& slot : seen) threads.emplace_back([&slot] { slot = dependency_process_queue(); });
  for (auto& thread : threads) thread.join();
  for (const auto& queue : seen) {
    ASSERT_NE(queue, nullptr);
    EXPECT_EQ(queue, seen.front());
  }
}

TEST_F(DependencyQueueTest, ServesWaitersOneAtATimeInArrivalOrder) {
  std::optional<DependencyProcessSlot> first;
  std::vector<std::string> log;
  asio::co_spawn(io_, hold_slot(&first), asio::detached);
  for (const char* name : {"B", "C", "D"}) asio::co_spawn(io_, take_and_record(&log, name), asio::detached);
  io_.poll();
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(log.empty());  // all wait behind the holder

  first.reset();
  io_.run();
  EXPECT_EQ(log, (std::vector<std::string>{"B", "C", "D"}));
}

TEST_F(DependencyQueueTest, AWaiterThatGivesUpLeavesTheLineWithoutThePermit) {
  std::optional<DependencyProcessSlot> first;
  std::vector<std::string> log;
  asio::co_spawn(io_, hold_slot(&first), asio::detached);
  asio::co_spawn(io_, take_within(&log, "B", 1ms), asio::detached);
  asio::co_spawn(io_, take_and_record(&log, "C"), asio::detached);
  while (log.empty()) io_.run_one();
  EXPECT_EQ(log, (std::vector<std::string>{"B: timed out"}));

  first.reset();
  io_.run();
  EXPECT_EQ(log, (std::vector<std::string>{"B: timed out", "C"}));
}

TEST_F(DependencyQueueTest, APermitHandedToAnAbandonedWaiterIsNotLost) {
  std::optional<DependencyProcessSlot> first;
  {
    asio::io_context abandoned;
    std::vector<std::string> log;
    asio::co_spawn(abandoned, hold_slot(&first), asio::detached);
    asio::co_spawn(abandoned, take_and_record(&log, "B"), asio::detached);
    abandoned.poll();
    ASSERT_TRUE(first.has_value());
    first.reset();  // the permit goes to B, whose loop never runs again
    EXPECT_TRUE(log.empty());
  }
  // TearDown checks that the slot is free.
}

// What the skill dependency installer does with the queue: the wait for the
// slot counts against the run's time-out, the program runs on the blocking
// pool holding the slot, and a run that times out reports at once and cancels
// its token while the slot stays held until the runner has returned.
struct InstallReport {
  std::string outcome;  // "ok" or "timed out"
  std::string stdout_text;
};

struct BlockingResult {
  std::mutex mutex;
  std::optional<std::expected<ProcessOutput, ProcessError>> value;  // guarded by mutex
};

void run_holding_slot(DependencyProcessSlot slot, ProcessCommand command, std::chrono::nanoseconds timeout,
                      CancellationToken cancel, CancellationToken finished, std::shared_ptr<BlockingResult> out) {
  auto result = run_process(command, timeout, [cancel] { return cancel.is_cancelled(); });
  {
    std::lock_guard lock(out->mutex);
    out->value = std::move(result);
  }
  finished.cancel();
  (void)slot;  // handed back when this blocking task ends
}

awaitable<InstallReport> install_run(ProcessCommand command, std::chrono::milliseconds timeout,
                                     asio::any_io_executor blocking) {
  const auto start = std::chrono::steady_clock::now();
  asio::steady_timer timer(co_await asio::this_coro::executor, start + timeout);
  auto acquire = dependency_process_queue()->acquire();
  auto expiry = timer.async_wait(asio::use_awaitable);
  auto race = std::move(acquire) || std::move(expiry);
  auto first = co_await std::move(race);
  if (first.index() == 1) co_return InstallReport{"timed out", ""};

  const auto left = std::max(start + timeout - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration{});
  CancellationToken cancel;
  CancellationToken finished;
  auto result = std::make_shared<BlockingResult>();
  asio::post(blocking, [slot = std::get<0>(std::move(first)), command = std::move(command),
                        left = std::chrono::duration_cast<std::chrono::nanoseconds>(left), cancel, finished,
                        result]() mutable {
    run_holding_slot(std::move(slot), std::move(command), left, cancel, finished, result);
  });

  timer.expires_at(start + timeout);
  auto done = finished.cancelled();
  auto expiry_again = timer.async_wait(asio::use_awaitable);
  auto second_race = std::move(done) || std::move(expiry_again);
  auto second = co_await std::move(second_race);
  if (second.index() == 1) {
    cancel.cancel();
    co_return InstallReport{"timed out", ""};
  }
  std::lock_guard lock(result->mutex);
  // The runner's own bound is the same deadline; whichever fires first, the run timed out.
  if (!result->value->has_value() && result->value->error().kind == ProcessErrorKind::timed_out) {
    co_return InstallReport{"timed out", ""};
  }
  if (!result->value->has_value()) co_return InstallReport{result->value->error().message, ""};
  co_return InstallReport{"ok", (*result->value)->stdout};
}

ProcessCommand shell(std::string script) {
  ProcessCommand command;
  command.program = "/bin/sh";
  command.args = {"-c", std::move(script)};
  return command;
}

class DependencyInstallFlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test_support::make_scratch_dir("dependency-queue");
    // One worker: runs spawned in order start waiting in that order.
    RuntimeOptions options;
    options.worker_threads = 1;
    options.blocking_threads = 3;
    runtime_ = std::move(*Runtime::create(std::move(options)));
  }
  void TearDown() override {
    runtime_.reset();
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  std::future<InstallReport> start(std::string script, std::chrono::milliseconds timeout) {
    auto run = install_run(shell(std::move(script)), timeout, runtime_->blocking_executor());
    return asio::co_spawn(runtime_->executor(), std::move(run), asio::use_future);
  }

  std::string log_text() {
    std::ifstream in(dir_ / "log");
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::string log_path() { return (dir_ / "log").string(); }

  fs::path dir_;
  std::unique_ptr<Runtime> runtime_;
};

TEST_F(DependencyInstallFlowTest, RunsRequestedTogetherNeverOverlap) {
  auto a = start("echo A-start >> '" + log_path() + "'; sleep 0.1; echo A-end >> '" + log_path() + "'", 20s);
  auto b = start("echo B-start >> '" + log_path() + "'; sleep 0.1; echo B-end >> '" + log_path() + "'", 20s);
  EXPECT_EQ(a.get().outcome, "ok");
  EXPECT_EQ(b.get().outcome, "ok");
  EXPECT_EQ(log_text(), "A-start\nA-end\nB-start\nB-end\n");
}

TEST_F(DependencyInstallFlowTest, ARunTimedOutWhileWaitingNeverStartsAndTheNextMovesUp) {
  auto a = start("echo A-start >> '" + log_path() + "'; sleep 0.3; echo A-end >> '" + log_path() + "'", 20s);
  auto b = start("echo B >> '" + log_path() + "'", 50ms);
  auto c = start("echo C >> '" + log_path() + "'", 20s);
  EXPECT_EQ(b.get().outcome, "timed out");
  EXPECT_EQ(a.get().outcome, "ok");
  EXPECT_EQ(c.get().outcome, "ok");
  EXPECT_EQ(log_text(), "A-start\nA-end\nC\n");
}

TEST_F(DependencyInstallFlowTest, TheNextRunStartsOnlyAfterATimedOutProgramIsGone) {
  const std::string pid_file = (dir_ / "pid").string();
  auto a = start("echo $$ > '" + pid_file + "'; exec sleep 30", 300ms);
  auto b = start("if kill -0 \"$(cat '" + pid_file + "')\" 2>/dev/null; then echo alive; else echo dead; fi", 20s);
  EXPECT_EQ(a.get().outcome, "timed out");
  auto report = b.get();
  EXPECT_EQ(report.outcome, "ok");
  EXPECT_EQ(report.stdout_text, "dead\n");
}

}  // namespace dependency_queue_test
}  // namespace hadrel::util
