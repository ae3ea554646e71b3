#include <hadrel_lib/commands/runs/stop_run_cascade.hpp>

#include <hadrel_repos/subagent_runs.hpp>

#include "run_start_fixture.hpp"

namespace hadrel::app::runs {
namespace {

class StopRunCascade : public run_start_fixture::RunStartStore {
 protected:
  void SetUp() override {
    RunStartStore::SetUp();
    session_ = make_session();
  }
  void add_subagent(std::string_view id, std::string_view parent, std::string_view root, std::string_view status) {
    ASSERT_TRUE(repos::insert_subagent_run(conn(), id, parent, root, session_, "general", "task", std::nullopt, "/tmp",
                                           std::nullopt, 1));
    exec("UPDATE subagent_runs SET status = '" + std::string(status) + "' WHERE id = '" + std::string(id) + "'");
  }
  std::string status_of(std::string_view id) {
    auto row = conn().query_row("SELECT status || '/' || COALESCE(error, '') FROM subagent_runs WHERE id = ?",
                                *db::db_params(id));
    return row && *row ? (**row).get_string(0).value_or("") : "";
  }
  std::expected<void, std::string> cascade(std::string run_id) {
    return runtime_->block_on(stop_run_cascade(core_, *manager_, std::move(run_id)));
  }
  std::string session_;
};

TEST_F(StopRunCascade, CancelsTheRunEverywhereAndItsLiveSubAgentRuns) {
  // A run of the manager holding its lane until it is cancelled.
  ASSERT_TRUE(repos::insert_agent_run(conn(), {.run_id = "r1", .session_id = session_, .mode = "execute"}, "{}", 1));
  const auto token = orchestration::register_run_control("r1");
  orchestration::QueuedRun run;
  run.spec = {.run_id = "r1", .session_id = session_};
  run.cancel = token;
  run.marker = orchestration::run_control_marker("r1");
  util::CancellationToken started;
  run.factory = orchestration::make_run_worker_factory(
      [started](orchestration::RunWorkerContext ctx) -> boost::asio::awaitable<orchestration::RunWorkerOutcome> {
        started.cancel();
        auto stopped = ctx.cancel.cancelled();
        co_await std::move(stopped);
        co_return orchestration::RunWorkerOutcome::cancelled(orchestration::CancelReason::user_requested());
      });
  auto submitted = runtime_->block_on(
      manager_->submit_run(std::move(run), {manager_->issue_submission_permit(), false}));
  ASSERT_TRUE(submitted.queued);
  runtime_->block_on(started.cancelled());

  add_subagent("child", "r1", "r1", "running");
  add_subagent("grandchild", "child", "r1", "queued");
  add_subagent("legacy-child", "r1", "", "running");
  exec("UPDATE subagent_runs SET root_run_id = NULL WHERE id = 'legacy-child'");
  add_subagent("done-child", "r1", "r1", "completed");
  add_subagent("other-root", "r1", "r2", "running");

  ASSERT_TRUE(cascade("r1"));
  EXPECT_TRUE(token.is_cancelled());
  auto outcome = runtime_->block_on(submitted.completion.wait());
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, orchestration::RunTerminalOutcome::cancelled(orchestration::CancelReason::user_requested()));
  EXPECT_EQ(find_run("r1")->status, repos::RunStatus::cancelled);
  EXPECT_EQ(status_of("child"), "cancelled/parent_cancelled");
  EXPECT_EQ(status_of("grandchild"), "cancelled/parent_cancelled");
  EXPECT_EQ(status_of("legacy-child"), "cancelled/parent_cancelled");
  EXPECT_EQ(status_of("done-child"), "completed/");
  EXPECT_EQ(status_of("other-root"), "running/");
}

TEST_F(StopRunCascade, UnknownRunsSucceedAndStoreFailuresAreReported) {
  EXPECT_TRUE(cascade("nobody"));
  exec("DROP TABLE subagent_events");
  exec("DROP TABLE subagent_runs");
  const auto failed = cascade("nobody");
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("subagent_runs"), std::string::npos) << failed.error();
}

}  // namespace
}  // namespace hadrel::app::runs
