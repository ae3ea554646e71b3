#include <hadrel_lib/agent/loop/run_budget_gate.hpp>

#include <gtest/gtest.h>

#include <hadrel_lib/agent/run/run_budget.hpp>

#include "../../agent_run/agent_run_fakes.hpp"

namespace hadrel::app::agent_loop {
namespace run_budget_gate_test {

using agent_run::agent_run_fakes::run_sync;

class BudgetGate : public agent_run::agent_run_fakes::RunStore {
 protected:
  void SetUp() override {
    RunStore::SetUp();
    loop_.task = &state_;
    state_.ports.judge_loop = [this](std::string suspicion, std::string summary) -> boost::asio::awaitable<bool> {
      judged_.push_back(suspicion + "|" + summary);
      co_return judge_says_stop_;
    };
  }
  std::optional<SampleOutcome> gate() { return run_sync(run_budget_gate(loop_)); }

  LoopState loop_;
  std::vector<std::string> judged_;
  bool judge_says_stop_ = false;
};

TEST_F(BudgetGate, WithoutLimitsEveryStepOnlyCounts) {
  for (int i = 0; i < 5; ++i) ASSERT_FALSE(gate());
  EXPECT_EQ(state_.budget_tracker.turns, 5u);
  EXPECT_TRUE(judged_.empty());
}

TEST_F(BudgetGate, AHardLimitEndsTheRunWithItsText) {
  state_.budget_tracker.max_turns = 1;
  EXPECT_FALSE(gate());
  auto ended = gate();
  ASSERT_TRUE(ended && std::holds_alternative<SampleEnded>(*ended));
  EXPECT_EQ(std::get<SampleEnded>(*ended).failure, LoopFailure::plain("已达运行上限（已达最大轮次上限）。"));
  state_.cancel.cancel();
  auto cancelled = gate();
  ASSERT_TRUE(cancelled && std::holds_alternative<SampleEnded>(*cancelled));
  EXPECT_EQ(std::get<SampleEnded>(*cancelled).failure.kind, LoopFailure::Kind::cancelled);
}

TEST_F(BudgetGate, StallsAreJudgedThreeTimesThenTheRunEnds) {
  state_.budget_tracker.soft_turns = 1;
  state_.budget_tracker.turn_stall_window = 1;
  state_.budget_tracker.tool_calls = 4;
  judge_says_stop_ = true;  // an interactive run goes on anyway
  std::vector<std::string> notes;
  std::optional<SampleOutcome> last;
  for (int i = 0; i < 20 && !last; ++i) last = gate();
  ASSERT_TRUE(last && std::holds_alternative<SampleEnded>(*last));
  EXPECT_EQ(std::get<SampleEnded>(*last).failure, LoopFailure::plain("已达运行上限（超过软预算后持续无有效进展）。"));
  ASSERT_EQ(judged_.size(), 3u);
  EXPECT_EQ(judged_.front(), "budget_stalled|budget stalled: turns=2 tools=4");
  EXPECT_EQ(loop_.notes().back(), kBudgetStallGoOnNote);
  EXPECT_EQ(state_.counters.arbiter_consultations, 3u);
}

TEST_F(BudgetGate, AnUnattendedRunStopsOnTheJudgesWordAnAllowResetsTheBaselines) {
  state_.budget_tracker.soft_turns = 1;
  state_.budget_tracker.turn_stall_window = 1;
  EXPECT_FALSE(gate());
  EXPECT_FALSE(gate());  // stalled: the judge allows
  EXPECT_EQ(loop_.notes().back(), kBudgetStallAllowedNote);
  EXPECT_EQ(state_.budget_tracker.turn_baseline, 2u);
  EXPECT_FALSE(gate());
  state_.run.unattended = true;
  judge_says_stop_ = true;
  auto stopped = gate();
  ASSERT_TRUE(stopped && std::holds_alternative<SampleEnded>(*stopped));
  EXPECT_EQ(std::get<SampleEnded>(*stopped).failure.message, "已达运行上限（超过软预算后持续无有效进展）。");
}

TEST_F(BudgetGate, TheExecutingPhaseFollowsTheCheckpointTurnOnce) {
  state_.budget_limits.soft_turns = 2;
  EXPECT_FALSE(gate());
  EXPECT_FALSE(gate());  // the soft line: the checkpoint is taken at turn 2
  ASSERT_EQ(state_.budget_checkpoint_turn, 2u);
  EXPECT_FALSE(gate());
  EXPECT_FALSE(gate());
  int executing = 0;
  for (const auto& phase : sink_->of<agent_runtime::RunPhaseEvent>()) {
    if (phase.phase != "executing") continue;
    ++executing;
    EXPECT_EQ(phase.detail, std::string(kCheckpointContinueDetail));
  }
  EXPECT_EQ(executing, 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM run_events WHERE run_id = 'r1' AND event_type = 'run.budget_checkpoint'"), 1);
}

TEST_F(BudgetGate, AnEnforcedHardLineFailsWithItsCode) {
  state_.budget_limits.hard_turns = 1;
  state_.budget_limits.enforce = true;
  auto ended = gate();
  ASSERT_TRUE(ended && std::holds_alternative<SampleEnded>(*ended));
  EXPECT_EQ(std::get<SampleEnded>(*ended).failure.code, agent_run::kBudgetExceeded);
}

}  // namespace run_budget_gate_test
}  // namespace hadrel::app::agent_loop
