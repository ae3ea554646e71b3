#include <hadrel_util/task_spawner.hpp>
#include <hadrel_util/thread_name.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace hadrel::util {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;

awaitable<void> do_nothing() { co_return; }

awaitable<void> mark_ran(std::atomic<bool>* ran) {
  ran->store(true);
  co_return;
}

awaitable<void> wait_for_token(CancellationToken token) { co_await token.cancelled(); }

awaitable<void> sleep_long() {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
  co_await timer.async_wait(boost::asio::use_awaitable);
}

template <class Payload>
awaitable<void> throw_payload(Payload payload) {
  throw payload;
  co_return;
}

awaitable<std::expected<TaskSpawner, SpawnError>> create_inside() { co_return TaskSpawner::create(); }

awaitable<Runtime*> runtime_handle_inside() { co_return &task_runtime_handle(); }

awaitable<std::string> thread_name_inside() { co_return current_thread_name(); }

std::unique_ptr<Runtime> spawner_test_runtime() {
  RuntimeOptions options;
  options.worker_threads = 2;
  options.blocking_threads = 1;
  return std::move(*Runtime::create(std::move(options)));
}

class TaskSpawnerTest : public ::testing::Test {
 protected:
  ShutdownReport shut_down(TaskSpawner& spawner, std::chrono::milliseconds grace) {
    return runtime_->block_on(spawner.shutdown(grace));
  }

  std::unique_ptr<Runtime> runtime_ = spawner_test_runtime();
  TaskSpawner spawner_ = TaskSpawner::create_on(runtime_->executor());
};

TEST(SpawnError, Messages) {
  EXPECT_EQ(spawn_error_message(SpawnError::runtime_unavailable), "task runtime is unavailable");
  EXPECT_EQ(spawn_error_message(SpawnError::shutting_down), "task supervisor is shutting down");
}

TEST_F(TaskSpawnerTest, CreateNeedsTheRuntimeOfTheCallingThread) {
  const auto outside = TaskSpawner::create();
  ASSERT_FALSE(outside.has_value());
  EXPECT_EQ(outside.error(), SpawnError::runtime_unavailable);
  EXPECT_TRUE(runtime_->block_on(create_inside()).has_value());
}

TEST_F(TaskSpawnerTest, IdsStartAtOneAndEndingsAreCounted) {
  for (std::uint64_t expected = 1; expected <= 3; ++expected) {
    const auto id = spawner_.spawn("plain", std::nullopt, std::nullopt, 0, do_nothing());
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(*id, expected);
  }
  const auto report = shut_down(spawner_, 5s);
  EXPECT_TRUE(report.graceful);
  EXPECT_EQ(report.accepted, 3u);
  EXPECT_EQ(report.completed, 3u);
  EXPECT_EQ(report.timed_out, 0u);
  EXPECT_TRUE(spawner_.failures().empty());
}

// A task that spawns another before its first suspension, itself spawned from
// a worker, must not be started inline under the spawner's own lock.
awaitable<void> spawn_nested(TaskSpawner spawner, std::atomic<bool>* ran) {
  (void)spawner.spawn("inner", std::nullopt, std::nullopt, 0, mark_ran(ran));
  co_return;
}

awaitable<void> spawn_outer(TaskSpawner spawner, std::atomic<bool>* ran) {
  (void)spawner.spawn("outer", std::nullopt, std::nullopt, 0, spawn_nested(spawner, ran));
  co_return;
}

TEST_F(TaskSpawnerTest, ABodyThatSpawnsAtOnceDoesNotDeadlock) {
  std::atomic<bool> ran{false};
  runtime_->block_on(spawn_outer(spawner_, &ran));
  const auto report = shut_down(spawner_, 5s);
  EXPECT_TRUE(report.graceful);
  EXPECT_EQ(report.accepted, 2u);
  EXPECT_EQ(report.completed, 2u);
  EXPECT_TRUE(ran.load());
}

TEST_F(TaskSpawnerTest, ShutdownWithoutTasksIsGraceful) {
  const auto report = shut_down(spawner_, 10ms);
  EXPECT_TRUE(report.graceful);
  EXPECT_EQ(report.timed_out, 0u);
  EXPECT_EQ(report.accepted, 0u);
}

TEST_F(TaskSpawnerTest, SpawnAfterShutdownIsRefusedUnrunAndUncounted) {
  (void)shut_down(spawner_, 10ms);
  std::atomic<bool> ran = false;
  bool made = false;
  const auto plain = spawner_.spawn("late", std::nullopt, std::nullopt, 0, mark_ran(&ran));
  const auto cancellable = spawner_.spawn_cancellable("late", std::nullopt, std::nullopt, 0, [&](CancellationToken) {
    made = true;
    return do_nothing();
  });
  ASSERT_FALSE(plain.has_value());
  EXPECT_EQ(plain.error(), SpawnError::shutting_down);
  ASSERT_FALSE(cancellable.has_value());
  EXPECT_EQ(cancellable.error(), SpawnError::shutting_down);
  EXPECT_FALSE(made);

  const auto report = shut_down(spawner_, 10ms);
  EXPECT_EQ(report.accepted, 0u);
  EXPECT_FALSE(ran.load());
}

TEST_F(TaskSpawnerTest, EndingAfterCancellationCountsCancelledOnlyWithAToken) {
  // The plain task is released by the cancellable one, so both end after the
  // root token was cancelled.
  CancellationToken release;
  ASSERT_TRUE(spawner_.spawn("plain", std::nullopt, std::nullopt, 0, wait_for_token(release)).has_value());
  ASSERT_TRUE(spawner_
                  .spawn_cancellable("cancellable", std::nullopt, std::nullopt, 0,
                                     [release](CancellationToken token) -> awaitable<void> {
                                       co_await token.cancelled();
                                       release.cancel();  // the capture outlives the call to spawn
                                     })
                  .has_value());
  const auto report = shut_down(spawner_, 5s);
  EXPECT_TRUE(report.graceful);
  EXPECT_EQ(report.accepted, 2u);
  EXPECT_EQ(report.completed, 1u);
  EXPECT_EQ(report.cancelled, 1u);
  EXPECT_EQ(report.failed, 0u);
}

TEST_F(TaskSpawnerTest, PanicsAreCountedWithTheirText) {
  spawner_.spawn("error", std::nullopt, std::nullopt, 0, throw_payload(std::runtime_error("boom"))).value();
  spawner_.spawn("owned", std::nullopt, std::nullopt, 0, throw_payload(std::string("owned text"))).value();
  spawner_.spawn("static", std::nullopt, std::nullopt, 0, throw_payload("static text")).value();
  spawner_.spawn("other", std::nullopt, std::nullopt, 0, throw_payload(42)).value();
  const auto report = shut_down(spawner_, 5s);
  EXPECT_TRUE(report.graceful);
  EXPECT_EQ(report.panicked, 4u);
  EXPECT_EQ(report.failed, 4u);
  EXPECT_EQ(report.completed, 0u);

  std::map<std::string, std::string> text_by_task;
  for (const auto& f : spawner_.failures()) {
    EXPECT_EQ(f.kind, TaskFailureKind::panicked);
    text_by_task[f.task.name] = f.message;
  }
  const std::map<std::string, std::string> expected = {
      {"error", "boom"}, {"owned", "owned text"}, {"static", "static text"}, {"other", "task panicked"}};
  EXPECT_EQ(text_by_task, expected);
}

TEST_F(TaskSpawnerTest, TaskOutlivingTheGraceIsAbortedAndRecordedTwice) {
  const auto id = spawner_.spawn_cancellable("stubborn", "first", "second", 1,
                                             [](CancellationToken) { return sleep_long(); });
  ASSERT_TRUE(id.has_value());
  const auto report = shut_down(spawner_, 20ms);
  EXPECT_FALSE(report.graceful);
  EXPECT_EQ(report.timed_out, 1u);
  EXPECT_EQ(report.failed, 1u);

  // A second shutdown waits for the aborted task's supervisor to finish.
  const auto settled = shut_down(spawner_, 5s);
  EXPECT_TRUE(settled.graceful);
  EXPECT_EQ(settled.cancelled, 1u);
  EXPECT_EQ(settled.failed, 1u);
  EXPECT_EQ(settled.panicked, 0u);

  const auto failures = spawner_.failures();
  ASSERT_EQ(failures.size(), 2u);
  EXPECT_EQ(failures[0].message, "task exceeded shutdown grace period");
  EXPECT_EQ(failures[0].kind, TaskFailureKind::exceeded_shutdown_grace);
  EXPECT_EQ(failures[1].message, "task was aborted");
  EXPECT_EQ(failures[1].kind, TaskFailureKind::aborted);
  for (const auto& f : failures) {
    EXPECT_EQ(f.task.name, "stubborn");
    EXPECT_EQ(f.task.id, *id);
    EXPECT_EQ(f.task.first_label, "first");
    EXPECT_EQ(f.task.second_label, "second");
    EXPECT_EQ(f.task.task_class, 1);
  }
}

TEST_F(TaskSpawnerTest, RuntimeHandleIsTheCallersElseOneLegacyRuntime) {
  EXPECT_EQ(runtime_->block_on(runtime_handle_inside()), runtime_.get());

  Runtime* from_thread = nullptr;
  std::thread([&] { from_thread = &task_runtime_handle(); }).join();
  Runtime& legacy = task_runtime_handle();
  EXPECT_EQ(&legacy, from_thread);
  EXPECT_NE(&legacy, runtime_.get());
  EXPECT_EQ(legacy.block_on(thread_name_inside()), "hadrel-task-spawner-legacy");
}

}  // namespace
}  // namespace hadrel::util
