#include <hadrel_agent_core/context/run_limits.hpp>

#include <gtest/gtest.h>

namespace hadrel::agent_core {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

TEST(RunLimits, StepLimitStopsOnTheCallAfterTheMaximum) {
  RunLimits limits;
  limits.max_steps = 3;
  const auto now = Clock::time_point{};
  EXPECT_EQ(check_step_limits(limits, false, now), RunStopCode::go_on);
  EXPECT_EQ(check_step_limits(limits, false, now), RunStopCode::go_on);
  EXPECT_EQ(check_step_limits(limits, false, now), RunStopCode::go_on);
  EXPECT_EQ(check_step_limits(limits, false, now), RunStopCode::max_steps);
}

TEST(RunLimits, AbortWinsAndZeroLimitsNeverStop) {
  RunLimits limits;
  limits.max_steps = 1;
  limits.steps = 5;
  EXPECT_EQ(check_step_limits(limits, true, {}), RunStopCode::aborted);
  EXPECT_EQ(check_tool_call_limits(limits, true, {}), RunStopCode::aborted);
  RunLimits open;
  for (int i = 0; i < 1000; ++i) {
    ASSERT_EQ(check_step_limits(open, false, {}), RunStopCode::go_on);
    ASSERT_EQ(check_tool_call_limits(open, false, {}), RunStopCode::go_on);
  }
}

TEST(RunLimits, SoftBudgetNeedsProgress) {
  RunLimits limits;
  limits.soft_tool_calls = 2;
  limits.tool_patience = 2;
  const auto now = Clock::time_point{};
  EXPECT_EQ(check_tool_call_limits(limits, false, now), RunStopCode::go_on);  // 1
  EXPECT_EQ(check_tool_call_limits(limits, false, now), RunStopCode::go_on);  // 2
  EXPECT_EQ(check_tool_call_limits(limits, false, now), RunStopCode::soft_budget_without_progress);  // 3 > 2
  limits.last_progress_tool_call = 3;
  EXPECT_EQ(check_tool_call_limits(limits, false, now), RunStopCode::go_on);
  limits.max_tool_calls = 4;
  EXPECT_EQ(check_tool_call_limits(limits, false, now), RunStopCode::max_tool_calls);
}

TEST(RunLimits, SuspendedClockDoesNotCountAndTimeLimitStops) {
  RunLimits limits;
  limits.max_run_time_ms = 1000;
  const auto start = Clock::time_point{} + milliseconds(5);
  resume_run_clock(limits, start);
  EXPECT_EQ(active_run_time(limits, start + milliseconds(600)).millis(), 600U);
  EXPECT_EQ(suspend_run_clock(limits, start + milliseconds(600)).millis(), 600U);
  EXPECT_EQ(active_run_time(limits, start + milliseconds(60'000)).millis(), 600U);
  EXPECT_EQ(check_step_limits(limits, false, start + milliseconds(60'000)), RunStopCode::go_on);
  resume_run_clock(limits, start + milliseconds(60'000));
  EXPECT_EQ(check_tool_call_limits(limits, false, start + milliseconds(60'401)), RunStopCode::max_run_time);
  EXPECT_EQ(limits.tool_calls, 0U);
  EXPECT_EQ(check_step_limits(limits, false, start + milliseconds(60'401)), RunStopCode::max_run_time);
}

TEST(RunLimits, DurationsCarryAndSaturate) {
  EXPECT_EQ((RunDuration{1, 600'000'000}.plus({0, 700'000'000})), (RunDuration{2, 300'000'000}));
  const RunDuration huge{~std::uint64_t{0}, 0};
  EXPECT_EQ(huge.plus({5, 0}).seconds, ~std::uint64_t{0});
  EXPECT_EQ(huge.millis(), ~std::uint64_t{0});
}

TEST(RunLimits, SnapshotFlags) {
  LimitsConfig config;
  config.max_steps = 10;
  config.soft_steps = 5;
  config.first_byte = 7;
  config.second_byte = 9;
  LimitsUsage usage;
  usage.steps = 6;
  usage.run_time = {2, 500'000'000};
  auto soft = limits_snapshot(config, usage);
  EXPECT_TRUE(soft.soft_exceeded);
  EXPECT_FALSE(soft.hard_exceeded);
  EXPECT_EQ(soft.run_time_ms, 2500U);
  EXPECT_EQ(soft.first_byte, 7);
  EXPECT_EQ(soft.second_byte, 0);
  usage.steps = 11;
  auto hard = limits_snapshot(config, usage);
  EXPECT_TRUE(hard.hard_exceeded);
  EXPECT_TRUE(hard.hard_exceeded_copy);
  EXPECT_EQ(hard.second_byte, 9);
}

}  // namespace
}  // namespace hadrel::agent_core
