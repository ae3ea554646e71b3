// A run's budget bookkeeping: the tool-call budget tracker (counts, limits,
// progress baselines and the active-time clock that stops while the run waits
// for the user), its per-call gate, the run's source budget limits and the
// evaluation of both lines into a budget snapshot.
//
// The tracker belongs to one run and is touched only from its task
// (REQUIRES external synchronization); the functions are pure apart from it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace hadrel::agent_core {

using BudgetClock = std::chrono::steady_clock;

struct RunBudgetTracker {
  std::uint32_t turns = 0;
  std::uint32_t tool_calls = 0;
  // The counts at the last call that made progress; a stall is measured from them.
  std::uint32_t turn_baseline = 0;
  std::uint32_t tool_call_baseline = 0;
  // Limits of the gate; 0 means none.
  std::uint32_t max_tool_calls = 0;
  std::uint64_t max_duration_ms = 0;
  std::uint32_t soft_threshold = 0;
  std::uint32_t stall_window = 0;
  // Limits of the sampling step's gate; 0 means none. The gate's run time
  // limit is max_duration_ms above.
  std::uint32_t max_turns = 0;
  std::uint32_t soft_turns = 0;
  std::uint32_t turn_stall_window = 0;
  // Reset when steering input enters the run.
  std::uint32_t steering_turns = 0;
  std::uint32_t steering_tool_calls = 0;

  BudgetClock::time_point run_start = BudgetClock::now();
  std::chrono::nanoseconds active_accumulated{};
  std::optional<BudgetClock::time_point> active_since = BudgetClock::now();
};

enum class BudgetVerdict : std::uint8_t { none, max_turns, max_tool_calls, max_duration, stalled, aborted };

// "已达最大轮次上限", "已达最大工具调用次数上限", "已达最大运行时长",
// "超过软预算后持续无有效进展", "用户已中止"; empty for none.
std::string_view budget_verdict_label(BudgetVerdict verdict) noexcept;

// The gate of one tool call: aborted when cancelled (nothing counted), max
// duration when the active duration passed its limit (nothing counted); then
// the call is counted: max tool calls above the limit, stalled when the count
// is above the soft threshold by more than the stall window from the baseline.
BudgetVerdict check_tool_call_budget(RunBudgetTracker& tracker, bool cancelled,
                                     BudgetClock::time_point now = BudgetClock::now());

// The gate of one sampling step: aborted when cancelled (nothing counted);
// then the turn is counted: max turns above the limit, stalled when the count
// is above the soft turn budget by more than the turn stall window from the
// turn baseline, max duration when the active duration passed its limit.
BudgetVerdict check_run_budget(RunBudgetTracker& tracker, bool cancelled,
                               BudgetClock::time_point now = BudgetClock::now());

// Accumulated plus the running segment.
std::chrono::nanoseconds budget_active_duration(const RunBudgetTracker& tracker,
                                                BudgetClock::time_point now = BudgetClock::now());
// Adds the running segment and stops the clock; a stopped clock stays stopped.
void pause_active_clock(RunBudgetTracker& tracker, BudgetClock::time_point now = BudgetClock::now());
// Starts a segment unless one is running.
void resume_active_clock(RunBudgetTracker& tracker, BudgetClock::time_point now = BudgetClock::now());

enum class RunBudgetSourceProfile : std::uint8_t { interactive = 0, web_api = 1, channel = 2, scheduler = 3, subagent = 4 };

// "interactive", "webApi", "channel", "scheduler", "subagent" (any other value).
std::string_view budget_source_profile_name(RunBudgetSourceProfile profile) noexcept;

struct RunBudgetLimits {
  std::uint64_t hard_active_ms = 0;
  std::uint64_t hard_wall_ms = 0;
  std::uint32_t soft_turns = 0;
  std::uint32_t soft_tool_calls = 0;
  std::uint32_t hard_turns = 0;
  std::uint32_t hard_tool_calls = 0;
  RunBudgetSourceProfile source_profile = RunBudgetSourceProfile::interactive;
  bool enforce = false;
  bool operator==(const RunBudgetLimits&) const = default;
};

struct RunBudgetSnapshot {
  RunBudgetSourceProfile source_profile = RunBudgetSourceProfile::interactive;
  std::uint32_t turns = 0;
  std::uint32_t tool_calls = 0;
  std::uint64_t active_duration_ms = 0;
  std::uint64_t wall_duration_ms = 0;
  bool soft_exhausted = false;
  bool hard_exhausted = false;
  bool would_exhaust = false;
  bool enforced = false;
  bool operator==(const RunBudgetSnapshot&) const = default;
};

// Whole milliseconds, saturating at the largest value.
std::uint64_t saturating_millis(std::chrono::nanoseconds duration) noexcept;

// A limit of 0 never triggers; every other limit triggers at used >= limit.
RunBudgetSnapshot evaluate_budget(const RunBudgetLimits& limits, std::uint32_t turns, std::uint32_t tool_calls,
                                  std::chrono::nanoseconds active, std::chrono::nanoseconds wall);

// {"sourceProfile", "turns", "toolCalls", "activeDurationMs", "wallDurationMs",
//  "softExhausted", "hardExhausted", "wouldExhaust", "enforced"} in this order.
nlohmann::ordered_json budget_snapshot_json(const RunBudgetSnapshot& snapshot);

}  // namespace hadrel::agent_core
