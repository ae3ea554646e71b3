#include <hadrel_agent_core/budget/run_budget_tracker.hpp>

#include <limits>

namespace hadrel::agent_core {

std::string_view budget_verdict_label(BudgetVerdict verdict) noexcept {
  switch (verdict) {
    case BudgetVerdict::max_turns:
      return "已达最大轮次上限";
    case BudgetVerdict::max_tool_calls:
      return "已达最大工具调用次数上限";
    case BudgetVerdict::max_duration:
      return "已达最大运行时长";
    case BudgetVerdict::stalled:
      return "超过软预算后持续无有效进展";
    case BudgetVerdict::aborted:
      return "用户已中止";
    case BudgetVerdict::none:
      break;
  }
  return "";
}

std::uint64_t saturating_millis(std::chrono::nanoseconds duration) noexcept {
  if (duration.count() <= 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(duration).count());
}

std::chrono::nanoseconds budget_active_duration(const RunBudgetTracker& tracker, BudgetClock::time_point now) {
  auto total = tracker.active_accumulated;
  if (tracker.active_since && now > *tracker.active_since) total += now - *tracker.active_since;
  return total;
}

void pause_active_clock(RunBudgetTracker& tracker, BudgetClock::time_point now) {
  tracker.active_accumulated = budget_active_duration(tracker, now);
  tracker.active_since.reset();
}

void resume_active_clock(RunBudgetTracker& tracker, BudgetClock::time_point now) {
  if (!tracker.active_since) tracker.active_since = now;
}

BudgetVerdict check_tool_call_budget(RunBudgetTracker& tracker, bool cancelled, BudgetClock::time_point now) {
  if (cancelled) return BudgetVerdict::aborted;
  if (tracker.max_duration_ms != 0 && saturating_millis(budget_active_duration(tracker, now)) > tracker.max_duration_ms) {
    return BudgetVerdict::max_duration;
  }
  if (tracker.tool_calls != std::numeric_limits<std::uint32_t>::max()) ++tracker.tool_calls;
  if (tracker.max_tool_calls != 0 && tracker.tool_calls > tracker.max_tool_calls) return BudgetVerdict::max_tool_calls;
  if (tracker.soft_threshold != 0 && tracker.stall_window != 0 && tracker.tool_calls > tracker.soft_threshold) {
    const std::uint32_t since = tracker.tool_calls > tracker.tool_call_baseline ? tracker.tool_calls - tracker.tool_call_baseline : 0;
    if (since > tracker.stall_window) return BudgetVerdict::stalled;
  }
  return BudgetVerdict::none;
}

BudgetVerdict check_run_budget(RunBudgetTracker& tracker, bool cancelled, BudgetClock::time_point now) {
  if (cancelled) return BudgetVerdict::aborted;
  if (tracker.turns != std::numeric_limits<std::uint32_t>::max()) ++tracker.turns;
  if (tracker.max_turns != 0 && tracker.turns > tracker.max_turns) return BudgetVerdict::max_turns;
  if (tracker.soft_turns != 0 && tracker.turn_stall_window != 0 && tracker.turns > tracker.soft_turns) {
    const std::uint32_t since = tracker.turns > tracker.turn_baseline ? tracker.turns - tracker.turn_baseline : 0;
    if (since > tracker.turn_stall_window) return BudgetVerdict::stalled;
  }
  if (tracker.max_duration_ms != 0 && saturating_millis(budget_active_duration(tracker, now)) > tracker.max_duration_ms) {
    return BudgetVerdict::max_duration;
  }
  return BudgetVerdict::none;
}

std::string_view budget_source_profile_name(RunBudgetSourceProfile profile) noexcept {
  switch (profile) {
    case RunBudgetSourceProfile::interactive:
      return "interactive";
    case RunBudgetSourceProfile::web_api:
      return "webApi";
    case RunBudgetSourceProfile::channel:
      return "channel";
    case RunBudgetSourceProfile::scheduler:
      return "scheduler";
    default:
      return "subagent";
  }
}

RunBudgetSnapshot evaluate_budget(const RunBudgetLimits& limits, std::uint32_t turns, std::uint32_t tool_calls,
                                  std::chrono::nanoseconds active, std::chrono::nanoseconds wall) {
  // limit - 1 < used: used >= limit for a non-zero limit, never for 0.
  auto reached = [](std::uint64_t limit, std::uint64_t used) { return limit != 0 && limit - 1 < used; };
  RunBudgetSnapshot snapshot;
  snapshot.source_profile = limits.source_profile;
  snapshot.turns = turns;
  snapshot.tool_calls = tool_calls;
  snapshot.active_duration_ms = saturating_millis(active);
  snapshot.wall_duration_ms = saturating_millis(wall);
  snapshot.hard_exhausted = reached(limits.hard_turns, turns) || reached(limits.hard_tool_calls, tool_calls) ||
                            reached(limits.hard_active_ms, snapshot.active_duration_ms) ||
                            reached(limits.hard_wall_ms, snapshot.wall_duration_ms);
  snapshot.soft_exhausted = reached(limits.soft_turns, turns) || reached(limits.soft_tool_calls, tool_calls);
  snapshot.would_exhaust = snapshot.hard_exhausted;
  snapshot.enforced = snapshot.hard_exhausted && limits.enforce;
  return snapshot;
}

nlohmann::ordered_json budget_snapshot_json(const RunBudgetSnapshot& snapshot) {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["sourceProfile"] = budget_source_profile_name(snapshot.source_profile);
  json["turns"] = snapshot.turns;
  json["toolCalls"] = snapshot.tool_calls;
  json["activeDurationMs"] = snapshot.active_duration_ms;
  json["wallDurationMs"] = snapshot.wall_duration_ms;
  json["softExhausted"] = snapshot.soft_exhausted;
  json["hardExhausted"] = snapshot.hard_exhausted;
  json["wouldExhaust"] = snapshot.would_exhaust;
  json["enforced"] = snapshot.enforced;
  return json;
}

}  // namespace hadrel::agent_core
