#include <hadrel_lib/commands/runs/run_side_tasks.hpp>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>

namespace hadrel::app::runs {
namespace {

using orchestration::RunTerminalOutcome;

class FakeDispatcher final : public RunDeliveryDispatcher {
 public:
  boost::asio::awaitable<std::expected<std::vector<std::string>, std::string>> dispatch_run_deliveries(
      std::string run_id) override {
    dispatched.push_back(run_id);
    if (error) co_return std::unexpected(*error);
    co_return std::vector<std::string>{"d1"};
  }
  std::vector<std::string> dispatched;
  std::optional<std::string> error;
};

boost::asio::awaitable<void> count_side_task_run(std::shared_ptr<std::atomic<int>> runs) {
  ++*runs;
  co_return;
}

// Sends `outcome` (or drops the sender) and runs the flush; the forwarded outcome.
std::optional<RunTerminalOutcome> flush_outcome(std::shared_ptr<FakeDispatcher> dispatcher,
                                        std::optional<RunTerminalOutcome> outcome) {
  boost::asio::io_context io;
  auto run = orchestration::make_run_completion();
  auto forward = orchestration::make_run_completion();
  if (outcome) {
    run.sender.send(*outcome);
  } else {
    auto dropped = std::move(run.sender);
  }
  boost::asio::co_spawn(io, local_delivery_flush(dispatcher, "run-1", std::move(run.receiver), std::move(forward.sender)),
                        boost::asio::detached);
  auto forwarded = boost::asio::co_spawn(io, forward.receiver.wait(), boost::asio::use_future);
  io.run();
  return forwarded.get();
}

TEST(RunSideTasks, TasksHaveTheirNamesAndDistinctKeys) {
  EXPECT_EQ(delivery_flush_key("r1"), "delivery-flush:r1");
  EXPECT_EQ(channel_terminal_key("r1"), "channel-terminal:r1");
}

TEST(RunSideTasks, SpawningAfterShutdownRunsNothing) {
  boost::asio::io_context io;
  auto spawner = util::TaskSpawner::create_on(io.get_executor());
  auto runs = std::make_shared<std::atomic<int>>(0);
  ASSERT_TRUE(spawn_local_delivery_flush(spawner, "r1", count_side_task_run(runs)));
  auto stopping = boost::asio::co_spawn(io, spawner.shutdown(std::chrono::milliseconds(100)), boost::asio::use_future);
  io.run();
  (void)stopping.get();
  EXPECT_EQ(*runs, 1);
  const auto refused = spawn_channel_terminal_reply(spawner, "r1", count_side_task_run(runs));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), util::SpawnError::shutting_down);
  io.restart();
  io.run();
  EXPECT_EQ(*runs, 1);
}

TEST(LocalDeliveryFlush, OnlySucceededRunsDispatchAndEveryOutcomePassesUnchanged) {
  auto dispatcher = std::make_shared<FakeDispatcher>();
  const auto failed = flush_outcome(dispatcher, RunTerminalOutcome::failed("run_failed", "boom"));
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->kind(), RunTerminalOutcome::Kind::failed);
  EXPECT_EQ(failed->message(), "boom");
  EXPECT_TRUE(dispatcher->dispatched.empty());

  const auto succeeded = flush_outcome(dispatcher, RunTerminalOutcome::succeeded({}));
  ASSERT_TRUE(succeeded);
  EXPECT_EQ(succeeded->kind(), RunTerminalOutcome::Kind::succeeded);
  EXPECT_EQ(dispatcher->dispatched, (std::vector<std::string>{"run-1"}));

  dispatcher->error = "channel host down";
  const auto still = flush_outcome(dispatcher, RunTerminalOutcome::succeeded({}));
  ASSERT_TRUE(still);
  EXPECT_EQ(still->kind(), RunTerminalOutcome::Kind::succeeded);
}

TEST(LocalDeliveryFlush, ARunWithoutAnOutcomeClosesTheForwardChannel) {
  auto dispatcher = std::make_shared<FakeDispatcher>();
  EXPECT_FALSE(flush_outcome(dispatcher, std::nullopt));
  EXPECT_TRUE(dispatcher->dispatched.empty());
}

TEST(LocalDeliveryFlush, RoutedOutcomesReachTheWaiterAfterTheDispatch) {
  boost::asio::io_context io;
  auto spawner = util::TaskSpawner::create_on(io.get_executor());
  auto dispatcher = std::make_shared<FakeDispatcher>();
  auto run = orchestration::make_run_completion();
  auto routed = route_through_delivery_flush(spawner, dispatcher, "run-9", std::move(run.receiver));
  run.sender.send(RunTerminalOutcome::succeeded({}));
  auto forwarded = boost::asio::co_spawn(io, routed.wait(), boost::asio::use_future);
  io.run();
  ASSERT_TRUE(forwarded.get());
  EXPECT_EQ(dispatcher->dispatched, (std::vector<std::string>{"run-9"}));
}

TEST(ManagedWorker, TheSlotIsClaimedOnceAndReconciliationKeepsAStatusText) {
  ManagedWorkerSlot slot;
  EXPECT_TRUE(slot.claim());
  EXPECT_FALSE(slot.claim());
  const auto reused = worker_reused_outcome();
  EXPECT_EQ(reused.code(), "worker_reused");
  EXPECT_EQ(reused.message(), "managed run worker was reused");
  EXPECT_EQ(managed_worker_outcome(RunTerminalOutcome::needs_reconciliation("", "lost")).code(), "NEEDS_RECONCILIATION");
  EXPECT_EQ(managed_worker_outcome(RunTerminalOutcome::needs_reconciliation("LEDGER_GAP", "lost")).code(), "LEDGER_GAP");
  EXPECT_EQ(managed_worker_outcome(RunTerminalOutcome::failed("x", "y")).kind(), orchestration::RunWorkerOutcome::Kind::failed);
}

}  // namespace
}  // namespace hadrel::app::runs
