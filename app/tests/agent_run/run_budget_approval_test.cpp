#include <hadrel_lib/agent/run/approval_wait.hpp>
#include <hadrel_lib/agent/run/run_budget.hpp>

#include <cstdlib>

#include <gtest/gtest.h>

#include <hadrel_agent_core/budget/wait_time_registry.hpp>

#include "agent_run_fakes.hpp"

namespace hadrel::app::agent_run {
namespace run_budget_approval_test {

using namespace std::chrono_literals;
using agent_run_fakes::run_sync;
using RunBudget = agent_run_fakes::RunStore;

TEST(BudgetLimits, BySourceAndForcedEnforcement) {
  ::unsetenv("HADREL_BUDGET_ENFORCEMENT");
  auto local = budget_limits_for_source(types::RunSource::local);
  EXPECT_EQ(local.soft_turns, 64u);
  EXPECT_EQ(local.hard_tool_calls, 1024u);
  EXPECT_EQ(local.hard_wall_ms, 604'800'000u);
  EXPECT_FALSE(local.enforce);
  auto scheduler = budget_limits_for_source(types::RunSource::scheduler);
  EXPECT_TRUE(scheduler.enforce);
  EXPECT_EQ(scheduler.hard_turns, 128u);
  EXPECT_EQ(budget_limits_for_source(types::RunSource::plan_step).source_profile,
            agent_core::RunBudgetSourceProfile::subagent);
  EXPECT_EQ(budget_limits_for_source(types::RunSource::api).hard_active_ms, 14'400'000u);
  ::setenv("HADREL_BUDGET_ENFORCEMENT", "EnForce", 1);
  EXPECT_TRUE(budget_limits_for_source(types::RunSource::local).enforce);
  ::unsetenv("HADREL_BUDGET_ENFORCEMENT");
}

TEST_F(RunBudget, SoftThenHardOnceWhenEnforced) {
  state_.budget_limits.soft_turns = 1;
  state_.budget_limits.hard_turns = 2;
  state_.budget_limits.enforce = true;
  state_.budget_tracker.turns = 2;
  int written = 0;
  state_.ports.write_session_checkpoint = [&written]() -> boost::asio::awaitable<CheckpointStatus> {
    ++written;
    co_return CheckpointStatus::written;
  };
  auto stopped = run_sync(budget_checkpoint(state_));
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().code, "BUDGET_EXCEEDED");
  EXPECT_EQ(stopped.error().message, "运行已达到来源预算的 hard 安全线；当前进度已写入 checkpoint，请核对后续动作再继续。");
  EXPECT_TRUE(run_sync(budget_checkpoint(state_)));
  EXPECT_EQ(written, 1);
  EXPECT_EQ(text("SELECT group_concat(event_type) FROM (SELECT event_type FROM run_events ORDER BY journal_id)"),
            "run.budget_checkpoint,run.budget_exhausted");
  auto payload = nlohmann::json::parse(text("SELECT payload_json FROM run_events WHERE event_type = 'run.budget_exhausted'"));
  EXPECT_EQ(payload["snapshot"]["enforced"], true);
  EXPECT_EQ(payload["snapshot"]["wouldExhaust"], true);
  auto phases = sink_->of<agent_runtime::RunPhaseEvent>();
  ASSERT_EQ(phases.size(), 1u);
  EXPECT_EQ(phases[0].detail, "运行已跨过 soft 预算线；checkpoint=Written");
}

TEST_F(RunBudget, ShadowHardLineIsRecordedOnce) {
  state_.budget_limits.hard_tool_calls = 1;
  state_.budget_tracker.tool_calls = 5;
  EXPECT_TRUE(run_sync(budget_checkpoint(state_)));
  EXPECT_TRUE(run_sync(budget_checkpoint(state_)));
  EXPECT_EQ(count("SELECT COUNT(*) FROM run_events WHERE event_type = 'run.budget_exhausted'"), 1);
  auto phases = sink_->of<agent_runtime::RunPhaseEvent>();
  ASSERT_EQ(phases.size(), 1u);
  EXPECT_EQ(phases[0].phase, "budget_shadow_exhausted");
}

TEST_F(RunBudget, SoftCheckpointWithoutAWriterSaysFailed) {
  state_.budget_limits.soft_tool_calls = 1;
  state_.budget_tracker.tool_calls = 1;
  EXPECT_TRUE(run_sync(budget_checkpoint(state_)));
  EXPECT_EQ(nlohmann::json::parse(text("SELECT payload_json FROM run_events"))["checkpointStatus"], "Failed");
}

std::expected<void, agent_runtime::RuntimeError> remember_nothing(const agent_runtime::ApprovalRequest&,
                                                                 agent_runtime::RememberScope, bool) {
  return {};
}

// Counts what the waiting run does with its permit.
class CountingAdmission final : public agent_runtime::RunAdmission {
 public:
  bool release_permit() override {
    ++released;
    holding = false;
    return true;
  }
  boost::asio::awaitable<void> reacquire_permit() override {
    ++reacquired;
    holding = true;
    co_return;
  }
  int released = 0;
  int reacquired = 0;
  bool holding = true;
};

// Answers every permission request as it is published, as the shell would.
class AnsweringSink final : public agent_runtime::RunEventSink {
 public:
  std::function<void(const agent_runtime::PermissionRequestEvent&)> on_request;
  agent_run_fakes::RecordingSink recorded;

  void emit(agent_runtime::RunEvent event) override {
    if (const auto* request = event.get_if<agent_runtime::PermissionRequestEvent>(); request && on_request) {
      on_request(*request);
    }
    recorded.emit(std::move(event));
  }
  void emit_at(agent_runtime::RunEvent event, std::uint64_t, std::uint64_t) override { emit(std::move(event)); }
  void emit_journaled(const agent_runtime::JournaledRunEvent& entry) override {
    emit(agent_runtime::clone_run_event(entry.event));
  }
};

class ApprovalWaitTest : public agent_run_fakes::RunStore {
 protected:
  void SetUp() override {
    RunStore::SetUp();
    state_.events = answering_;
    state_.admission = admission_;
  }
  ApprovalWait wait(std::string id, bool interactive = false) {
    ApprovalWait w;
    w.request.request_id = std::move(id);
    w.request.session_id = "wait-session-" + w.request.request_id;
    w.request.run_id = "r1";
    w.request.tool = "write_file";
    w.request.description = "写入文件";
    w.request.permission_scope = "fs.write:external";
    w.request.metadata = R"({"path":"/x"})";
    w.request.approval_persistable = true;
    w.call_id = "call_1";
    w.interactive_approval = interactive;
    return w;
  }
  std::shared_ptr<AnsweringSink> answering_ = std::make_shared<AnsweringSink>();
  std::shared_ptr<CountingAdmission> admission_ = std::make_shared<CountingAdmission>();
};

TEST_F(ApprovalWaitTest, AnswerGivesThePermitBackWhileWaiting) {
  bool held_while_asked = true;
  answering_->on_request = [&](const agent_runtime::PermissionRequestEvent& request) {
    held_while_asked = admission_->holding;
    // The permit is released only once the request is out; answer right away.
    EXPECT_TRUE(agent_runtime::resolve_pending_approval(request.request_id, {true, false, true}, remember_nothing).has_value());
  };
  auto answer = run_sync(await_approval(state_, wait("appr-000001")));
  EXPECT_TRUE(answer.approved);
  EXPECT_TRUE(answer.remember_session);
  EXPECT_EQ(answer.resolution, ApprovalResolution::approved);
  EXPECT_TRUE(held_while_asked);
  EXPECT_EQ(admission_->released, 1);
  EXPECT_EQ(admission_->reacquired, 1);
  EXPECT_EQ(answering_->recorded.kinds(), (std::vector<std::string>{"permission_request", "permission_resolved"}));
  auto resolved = answering_->recorded.of<agent_runtime::PermissionResolvedEvent>().at(0);
  EXPECT_TRUE(resolved.approved);
  EXPECT_EQ(resolved.session_id, "wait-session-appr-000001");
  EXPECT_EQ(resolved.outcome, agent_runtime::PermissionOutcome::approved);
  EXPECT_EQ(answering_->recorded.of<agent_runtime::PermissionRequestEvent>().at(0).metadata, (nlohmann::json{{"path", "/x"}}));
}

TEST_F(ApprovalWaitTest, UnansweredRequestTimesOutByItsKind) {
  auto timed_out = run_sync(await_approval(state_, wait("appr-000002"), ApprovalWaitTimeouts{20ms, 1h}));
  EXPECT_TRUE(timed_out.timed_out);
  EXPECT_FALSE(timed_out.approved);
  EXPECT_EQ(timed_out.resolution, ApprovalResolution::timed_out);
  EXPECT_GT(timed_out.wait_ms, 0u);
  EXPECT_GE(agent_core::session_wait_totals("wait-session-appr-000002").approval_ms, timed_out.wait_ms);
  // An interactive approval waits for the long time-out instead.
  answering_->on_request = [](const agent_runtime::PermissionRequestEvent& request) {
    (void)agent_runtime::resolve_pending_approval(request.request_id, {false, false, false}, remember_nothing);
  };
  auto denied = run_sync(await_approval(state_, wait("appr-000003", true), ApprovalWaitTimeouts{0ms, 1h}));
  EXPECT_EQ(denied.resolution, ApprovalResolution::denied);
}

TEST_F(ApprovalWaitTest, CancellingTheRunStillResolves) {
  answering_->on_request = [this](const agent_runtime::PermissionRequestEvent&) { state_.cancel.cancel(); };
  auto answer = run_sync(await_approval(state_, wait("appr-000004")));
  EXPECT_TRUE(answer.aborted);
  EXPECT_EQ(answer.resolution, ApprovalResolution::cancelled);
  EXPECT_EQ(answering_->recorded.of<agent_runtime::PermissionResolvedEvent>().at(0).outcome,
            agent_runtime::PermissionOutcome::cancelled);
}

TEST_F(ApprovalWaitTest, ASecondRequestWithTheSameIdReplacesTheFirst) {
  std::optional<agent_runtime::PendingApprovalHandle> second;
  answering_->on_request = [&](const agent_runtime::PermissionRequestEvent& request) {
    agent_runtime::ApprovalRequest replacement;
    replacement.request_id = request.request_id;
    replacement.session_id = "other-session";
    replacement.run_id = "r2";
    second = agent_runtime::register_pending_approval(replacement, util::CancellationToken{});
  };
  auto first = run_sync(await_approval(state_, wait("appr-000005")));
  EXPECT_EQ(first.resolution, ApprovalResolution::denied);
  ASSERT_TRUE(second);
  // The first wait's clean-up left the newer entry in place.
  auto delivered = agent_runtime::resolve_pending_approval("appr-000005", {true, false, false}, remember_nothing);
  ASSERT_TRUE(delivered);
  EXPECT_TRUE(*delivered);
}

}  // namespace run_budget_approval_test
}  // namespace hadrel::app::agent_run
