#include <hadrel_orchestration/run_manager/lifecycle.hpp>

#include <hadrel_util/clock.hpp>

#include <fmt/format.h>

#include "orchestration_test_store.hpp"

namespace hadrel::orchestration {
namespace lifecycle_test {

using repos::RunStatus;

class Lifecycle : public test_store::MigratedStore {
 protected:
  void SetUp() override {
    MigratedStore::SetUp();
    store_.emplace(path_);
    session_ = make_session();
  }
  // A run row moved to `status` at `generation` directly in the table.
  void seed(const std::string& run_id, std::string_view status, std::int64_t generation = 0) {
    insert_run(run_id, session_);
    exec(fmt::format("UPDATE agent_runs SET status = '{}', generation = {} WHERE run_id = '{}'", status, generation,
                     run_id));
  }
  DbRunLifecycleStore& store() { return *store_; }

  std::optional<DbRunLifecycleStore> store_;
  std::string session_;
};

TEST_F(Lifecycle, MarkQueuedJournalsSourceModeAndInput) {
  insert_run("r1", session_);
  ASSERT_TRUE(store().mark_run_queued_now({"r1", types::RunSource::scheduler, RunMode::plan, "m1"}));
  const auto row = run("r1");
  EXPECT_EQ(row.status, RunStatus::queued);
  EXPECT_EQ(row.state_version, 2);
  const auto event = last_event("r1");
  EXPECT_EQ(event.event_type, "run.queued");
  EXPECT_EQ(event.payload, (nlohmann::json{{"source", "scheduler"}, {"mode", "plan"}, {"inputMessageId", "m1"}}));

  // Already queued with nothing moved in between: success without a second event.
  ASSERT_TRUE(store().mark_run_queued_now({"r1", types::RunSource::scheduler, RunMode::plan, std::nullopt}));
  EXPECT_EQ(event_types("r1"), std::vector<std::string>{"run.queued"});
}

TEST_F(Lifecycle, MarkQueuedRefusals) {
  seed("done", "failed");
  seed("busy", "running");
  EXPECT_EQ(store().mark_run_queued_now({.run_id = "done"}).error(), kQueueTransitionRejected);
  EXPECT_EQ(store().mark_run_queued_now({.run_id = "busy"}).error(), "invalid parameter: illegal run transition: running -> queued");
  EXPECT_EQ(store().mark_run_queued_now({.run_id = "missing"}).error(), "query returned no rows");
}

TEST_F(Lifecycle, StartQueuedRunChecksGenerationAndStatus) {
  seed("q", "queued", 3);
  seed("a", "accepted", 0);
  struct Case {
    std::string run;
    std::int64_t expected;
    std::int64_t next;
  };
  for (const Case& c : {Case{"q", 2, 4}, Case{"q", 3, 3}, Case{"q", 3, 2}, Case{"a", 0, 1}}) {
    EXPECT_EQ(store().start_queued_run_now(c.run, c.expected, c.next).error(), kQueueGenerationRejected)
        << c.run << " " << c.expected << "->" << c.next;
  }
  ASSERT_TRUE(store().start_queued_run_now("q", 3, 8));
  const auto row = run("q");
  EXPECT_EQ(row.status, RunStatus::running);
  EXPECT_EQ(row.generation, 8);
  EXPECT_TRUE(row.started_at.has_value());
  EXPECT_EQ(last_event("q").payload, (nlohmann::json{{"generation", 8}}));
}

TEST_F(Lifecycle, TerminalWritesFollowTheTransitionTable) {
  seed("queued", "queued");
  seed("running", "running", 2);
  EXPECT_EQ(store().persist_terminal_now("queued", 0, RunTerminalOutcome::succeeded(), false).error(),
            "invalid parameter: illegal run transition: queued -> succeeded");
  EXPECT_EQ(run("queued").status, RunStatus::queued);
  ASSERT_TRUE(store().persist_terminal_now("running", 2, RunTerminalOutcome::succeeded({1, 2, 3}), false));
  const auto row = run("running");
  EXPECT_EQ(row.status, RunStatus::succeeded);
  EXPECT_TRUE(row.finished_at.has_value());
  EXPECT_EQ(last_event("running").payload,
            (nlohmann::json{{"usage", {{"promptTokens", 1}, {"completionTokens", 2}, {"totalTokens", 3}}}}));
}

TEST_F(Lifecycle, SameTerminalTwiceWritesOneEventAndStaleGenerationsAreRejected) {
  seed("r", "running", 4);
  const auto failed = RunTerminalOutcome::failed("E_X", "boom");
  ASSERT_TRUE(store().persist_terminal_now("r", 4, failed, false));
  ASSERT_TRUE(store().persist_terminal_now("r", 4, failed, false));
  EXPECT_EQ(event_types("r"), std::vector<std::string>{"run.failed"});
  const auto row = run("r");
  EXPECT_EQ(row.error_code, "E_X");
  EXPECT_EQ(row.error_message, "boom");

  // Another attempt, or a different ending of the same attempt, never overwrites it.
  EXPECT_EQ(store().persist_terminal_now("r", 3, failed, false).error(), kGenerationStateRejected);
  EXPECT_EQ(store().persist_terminal_now("r", 4, RunTerminalOutcome::succeeded(), false).error(),
            kGenerationStateRejected);
  EXPECT_EQ(run("r").status, RunStatus::failed);
  EXPECT_EQ(run("r").state_version, row.state_version);
}

TEST_F(Lifecycle, UnstartedTerminalOnlyFromQueuedOrCancelRequested) {
  seed("running", "running");
  seed("cancelling", "cancel_requested");
  EXPECT_EQ(store()
                .persist_terminal_now("running", 0, RunTerminalOutcome::cancelled(CancelReason::shutdown()), true)
                .error(),
            kGenerationStateRejected);
  EXPECT_EQ(run("running").status, RunStatus::running);
  ASSERT_TRUE(store().persist_terminal_now(
      "cancelling", 0, RunTerminalOutcome::cancelled(CancelReason::other("host went away")), true));
  EXPECT_EQ(run("cancelling").status, RunStatus::cancelled);
  EXPECT_EQ(last_event("cancelling").payload, (nlohmann::json{{"reason", {{"other", "host went away"}}}}));
}

TEST_F(Lifecycle, CancelRequestWaitResumeAndFail) {
  seed("r", "running", 1);
  ASSERT_TRUE(store().request_run_cancel_now("r", CancelReason::replaced()));
  EXPECT_EQ(run("r").status, RunStatus::cancel_requested);
  EXPECT_EQ(run("r").cancel_reason, "replaced");
  ASSERT_TRUE(store().request_run_cancel_now("r", CancelReason::replaced()));  // unchanged is success

  seed("w", "running", 5);
  EXPECT_EQ(store().enter_run_wait_now("w", 4, WaitKind::user, "wait-1").error(), kStaleWaitRejected);
  ASSERT_TRUE(store().enter_run_wait_now("w", 5, WaitKind::user, "wait-1"));
  EXPECT_EQ(run("w").status, RunStatus::waiting_user);
  EXPECT_EQ(last_event("w").payload, (nlohmann::json{{"waitId", "wait-1"}, {"kind", "user"}}));

  ASSERT_TRUE(store().resume_run_running_now("w", 6));
  EXPECT_EQ(run("w").status, RunStatus::running);
  EXPECT_EQ(run("w").generation, 6);
  ASSERT_TRUE(store().resume_run_running_now("w", 6));  // the same change applied before
  EXPECT_EQ(store().resume_run_running_now("w", 7).error(), kGenerationStateRejected);

  insert_run("a", session_);
  ASSERT_TRUE(store().fail_run_now("a", "queue_full"));
  EXPECT_EQ(run("a").status, RunStatus::failed);
  EXPECT_EQ(run("a").error_code, "queue_full");
  EXPECT_EQ(run("a").error_message, "queue_full");
}

TEST_F(Lifecycle, WaitBarrierCountsOnlyLiveWaitsOfTheCurrentAttempt) {
  EXPECT_EQ(store().has_wait_barrier_now("").error(), kWaitBarrierSessionRequired);
  EXPECT_FALSE(*store().has_wait_barrier_now(session_));
  seed("old-gen", "waiting_user", 2);
  seed("ended", "failed", 0);
  seed("live", "waiting_user", 1);
  const auto now = util::now_unix_ms();
  auto add_wait = [&](std::string_view id, std::string_view run_id, std::int64_t generation, std::string_view status,
                      std::optional<std::int64_t> deadline) {
    exec(fmt::format(
        "INSERT INTO run_waits (wait_id, run_id, session_id, generation, kind, tool_call_id, action_sha256, "
        "request_json, continuation_json, resume_key, deadline_at, status, created_at, updated_at) VALUES "
        "('{0}', '{1}', '{2}', {3}, 'user', 'call-{0}', 'x', '{{}}', '{{}}', 'key-{0}', {4}, '{5}', 1, 1)",
        id, run_id, session_, generation, deadline ? fmt::format("{}", *deadline) : "NULL", status));
  };
  add_wait("w1", "old-gen", 1, "pending", std::nullopt);   // an earlier attempt's wait
  add_wait("w2", "ended", 0, "resolved", std::nullopt);    // the run has ended
  add_wait("w3", "live", 1, "pending", now - 60000);       // deadline passed
  add_wait("w4", "live", 1, "completed", std::nullopt);    // not holding
  EXPECT_FALSE(*store().has_wait_barrier_now(session_));
  add_wait("w5", "live", 1, "pending", std::nullopt);
  EXPECT_TRUE(*store().has_wait_barrier_now(session_));
}

}  // namespace lifecycle_test
}  // namespace hadrel::orchestration
