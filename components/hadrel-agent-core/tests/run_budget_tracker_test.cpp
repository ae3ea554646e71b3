#include <hadrel_agent_core/budget/run_budget_tracker.hpp>
#include <hadrel_agent_core/budget/wait_time_registry.hpp>
#include <hadrel_agent_core/policy/tool_call_policy.hpp>

#include <gtest/gtest.h>

namespace hadrel::agent_core {
namespace run_budget_tracker_test {

using namespace std::chrono_literals;

TEST(ToolCallBudgetGate, ChecksInOrderAndCountsOnlyPastTheFirstTwo) {
  const auto t0 = BudgetClock::time_point{} + 1h;
  RunBudgetTracker tracker;
  tracker.active_since = t0;
  tracker.max_tool_calls = 2;
  EXPECT_EQ(check_tool_call_budget(tracker, true, t0), BudgetVerdict::aborted);
  EXPECT_EQ(tracker.tool_calls, 0u);
  EXPECT_EQ(check_tool_call_budget(tracker, false, t0), BudgetVerdict::none);
  EXPECT_EQ(check_tool_call_budget(tracker, false, t0), BudgetVerdict::none);
  EXPECT_EQ(check_tool_call_budget(tracker, false, t0), BudgetVerdict::max_tool_calls);
  EXPECT_EQ(budget_verdict_label(BudgetVerdict::max_tool_calls), "已达最大工具调用次数上限");

  RunBudgetTracker timed;
  timed.active_since = t0;
  timed.max_duration_ms = 1000;
  EXPECT_EQ(check_tool_call_budget(timed, false, t0 + 2s), BudgetVerdict::max_duration);
  EXPECT_EQ(timed.tool_calls, 0u);
}

TEST(ToolCallBudgetGate, StallNeedsMoreThanTheWindowFromTheBaseline) {
  RunBudgetTracker tracker;
  tracker.soft_threshold = 2;
  tracker.stall_window = 2;
  std::vector<BudgetVerdict> verdicts;
  for (int i = 0; i < 5; ++i) verdicts.push_back(check_tool_call_budget(tracker, false));
  EXPECT_EQ(verdicts, (std::vector<BudgetVerdict>{BudgetVerdict::none, BudgetVerdict::none, BudgetVerdict::stalled,
                                                  BudgetVerdict::stalled, BudgetVerdict::stalled}));
  tracker.tool_call_baseline = tracker.tool_calls;
  EXPECT_EQ(check_tool_call_budget(tracker, false), BudgetVerdict::none);
  EXPECT_EQ(check_tool_call_budget(tracker, false), BudgetVerdict::none);
  EXPECT_EQ(check_tool_call_budget(tracker, false), BudgetVerdict::stalled);
}

// The sampling gate counts every step, checks turns, then the stall, then the run time.
TEST(RunBudgetGate, CountsEachStepAndChecksInOrder) {
  const auto t0 = BudgetClock::time_point{} + 1h;
  RunBudgetTracker open;
  open.active_since = t0;
  for (int i = 0; i < 50; ++i) ASSERT_EQ(check_run_budget(open, false, t0 + 100h), BudgetVerdict::none);
  EXPECT_EQ(open.turns, 50u);
  EXPECT_EQ(check_run_budget(open, true, t0), BudgetVerdict::aborted);
  EXPECT_EQ(open.turns, 50u);

  RunBudgetTracker turns;
  turns.active_since = t0;
  turns.max_turns = 2;
  turns.max_duration_ms = 1000;
  EXPECT_EQ(check_run_budget(turns, false, t0), BudgetVerdict::none);
  EXPECT_EQ(check_run_budget(turns, false, t0 + 2s), BudgetVerdict::max_duration);
  EXPECT_EQ(check_run_budget(turns, false, t0 + 2s), BudgetVerdict::max_turns);

  RunBudgetTracker stall;
  stall.soft_turns = 2;
  stall.turn_stall_window = 2;
  std::vector<BudgetVerdict> verdicts;
  for (int i = 0; i < 4; ++i) verdicts.push_back(check_run_budget(stall, false));
  EXPECT_EQ(verdicts, (std::vector<BudgetVerdict>{BudgetVerdict::none, BudgetVerdict::none, BudgetVerdict::stalled,
                                                  BudgetVerdict::stalled}));
  stall.turn_baseline = stall.turns;
  EXPECT_EQ(check_run_budget(stall, false), BudgetVerdict::none);
  EXPECT_EQ(check_run_budget(stall, false), BudgetVerdict::none);
  EXPECT_EQ(check_run_budget(stall, false), BudgetVerdict::stalled);
}

TEST(ActiveClock, PausedTimeDoesNotCount) {
  const auto t0 = BudgetClock::time_point{} + 1h;
  RunBudgetTracker tracker;
  tracker.active_since = t0;
  pause_active_clock(tracker, t0 + 3s);
  EXPECT_EQ(budget_active_duration(tracker, t0 + 10s), 3s);
  resume_active_clock(tracker, t0 + 10s);
  resume_active_clock(tracker, t0 + 11s);
  EXPECT_EQ(budget_active_duration(tracker, t0 + 12s), 5s);
}

TEST(BudgetEvaluation, LinesAndFlags) {
  RunBudgetLimits none;
  auto quiet = evaluate_budget(none, 1000, 1000, 1000h, 1000h);
  EXPECT_FALSE(quiet.soft_exhausted);
  EXPECT_FALSE(quiet.hard_exhausted);
  EXPECT_FALSE(quiet.enforced);

  RunBudgetLimits soft;
  soft.soft_turns = 10;
  EXPECT_FALSE(evaluate_budget(soft, 9, 0, 0s, 0s).soft_exhausted);
  EXPECT_TRUE(evaluate_budget(soft, 10, 0, 0s, 0s).soft_exhausted);

  RunBudgetLimits hard;
  hard.hard_active_ms = 5;
  hard.enforce = true;
  hard.source_profile = RunBudgetSourceProfile::scheduler;
  auto crossed = evaluate_budget(hard, 0, 0, std::chrono::nanoseconds::max(), 0s);
  EXPECT_TRUE(crossed.hard_exhausted);
  EXPECT_TRUE(crossed.would_exhaust);
  EXPECT_TRUE(crossed.enforced);
  EXPECT_EQ(budget_snapshot_json(crossed).dump(),
            R"({"sourceProfile":"scheduler","turns":0,"toolCalls":0,"activeDurationMs":9223372036854,"wallDurationMs":0,"softExhausted":false,"hardExhausted":true,"wouldExhaust":true,"enforced":true})");
}

TEST(WaitTimeRegistry, AddsPerSessionAndKind) {
  add_wait_time(WaitKind::approval, "wait-s1", 40);
  add_wait_time(WaitKind::approval, "wait-s1", 2);
  add_wait_time(WaitKind::user_answer, "wait-s1", 7);
  EXPECT_EQ(session_wait_totals("wait-s1").approval_ms, 42u);
  EXPECT_EQ(session_wait_totals("wait-s1").user_answer_ms, 7u);
  EXPECT_EQ(session_wait_totals("wait-none").approval_ms, 0u);
}

TEST(ToolCallPolicy, ReadOnlyNamesAndModeRefusals) {
  EXPECT_TRUE(is_readonly_tool("read_file"));
  EXPECT_TRUE(is_readonly_tool("tolvane_kb_read"));
  EXPECT_FALSE(is_readonly_tool("write_file"));
  EXPECT_FALSE(mode_refusal("explore", "", true));
  EXPECT_EQ(mode_refusal("explore", "plan", false),
            "当前为探索模式（只读），不能执行写操作或非只读工具。permission_rules 的 allow 也不能放行。");
  EXPECT_EQ(mode_refusal("default", "plan", false), "当前为规划模式（只读），不能执行写操作。请先用 present_plan 呈现计划。");
  EXPECT_FALSE(mode_refusal("auto", "", false));
}

}  // namespace run_budget_tracker_test
}  // namespace hadrel::agent_core
