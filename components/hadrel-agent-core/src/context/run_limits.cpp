#include <hadrel_agent_core/context/run_limits.hpp>

#include <limits>

namespace hadrel::agent_core {

namespace run_limits_detail {

constexpr std::uint32_t kNanosPerSecond = 1'000'000'000;

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) noexcept {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::uint32_t since(std::uint32_t count, std::uint32_t mark) noexcept { return count > mark ? count - mark : 0; }

}  // namespace run_limits_detail

std::uint64_t RunDuration::millis() const noexcept {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  if (seconds > kMax / 1000) return kMax;
  return run_limits_detail::sat_add(seconds * 1000, nanos / 1'000'000);
}

RunDuration RunDuration::plus(RunDuration other) const noexcept {
  namespace d = run_limits_detail;
  RunDuration out;
  std::uint64_t nanos_sum = static_cast<std::uint64_t>(nanos) + other.nanos;
  std::uint64_t carry = nanos_sum / d::kNanosPerSecond;
  out.seconds = d::sat_add(d::sat_add(seconds, other.seconds), carry);
  out.nanos = static_cast<std::uint32_t>(nanos_sum % d::kNanosPerSecond);
  if (out.seconds == std::numeric_limits<std::uint64_t>::max()) out.nanos = d::kNanosPerSecond - 1;
  return out;
}

RunDuration RunDuration::from(std::chrono::nanoseconds value) noexcept {
  if (value.count() <= 0) return {};
  const auto count = static_cast<std::uint64_t>(value.count());
  return RunDuration{count / run_limits_detail::kNanosPerSecond,
                     static_cast<std::uint32_t>(count % run_limits_detail::kNanosPerSecond)};
}

RunDuration active_run_time(const RunLimits& limits, std::chrono::steady_clock::time_point now) {
  if (!limits.interval_start) return limits.active;
  return limits.active.plus(RunDuration::from(now - *limits.interval_start));
}

void resume_run_clock(RunLimits& limits, std::chrono::steady_clock::time_point now) {
  if (!limits.interval_start) limits.interval_start = now;
}

RunDuration suspend_run_clock(RunLimits& limits, std::chrono::steady_clock::time_point now) {
  if (!limits.interval_start) return {};
  const RunDuration added = RunDuration::from(now - *limits.interval_start);
  limits.active = limits.active.plus(added);
  limits.interval_start.reset();
  return added;
}

RunStopCode check_step_limits(RunLimits& limits, bool aborted, std::chrono::steady_clock::time_point now) {
  if (aborted) return RunStopCode::aborted;
  if (limits.steps < std::numeric_limits<std::uint32_t>::max()) ++limits.steps;
  if (limits.max_steps != 0 && limits.steps > limits.max_steps) return RunStopCode::max_steps;
  if (limits.soft_steps != 0 && limits.steps > limits.soft_steps && limits.step_patience != 0 &&
      run_limits_detail::since(limits.steps, limits.last_progress_step) > limits.step_patience) {
    return RunStopCode::soft_budget_without_progress;
  }
  if (limits.max_run_time_ms == 0) return RunStopCode::go_on;
  return active_run_time(limits, now).millis() > limits.max_run_time_ms ? RunStopCode::max_run_time
                                                                          : RunStopCode::go_on;
}

RunStopCode check_tool_call_limits(RunLimits& limits, bool aborted, std::chrono::steady_clock::time_point now) {
  if (aborted) return RunStopCode::aborted;
  if (limits.max_run_time_ms != 0 && active_run_time(limits, now).millis() > limits.max_run_time_ms) {
    return RunStopCode::max_run_time;
  }
  if (limits.tool_calls < std::numeric_limits<std::uint32_t>::max()) ++limits.tool_calls;
  if (limits.max_tool_calls != 0 && limits.tool_calls > limits.max_tool_calls) return RunStopCode::max_tool_calls;
  if (limits.soft_tool_calls != 0 && limits.tool_calls > limits.soft_tool_calls && limits.tool_patience != 0 &&
      run_limits_detail::since(limits.tool_calls, limits.last_progress_tool_call) > limits.tool_patience) {
    return RunStopCode::soft_budget_without_progress;
  }
  return RunStopCode::go_on;
}

LimitsSnapshot limits_snapshot(const LimitsConfig& config, const LimitsUsage& usage) {
  LimitsSnapshot out;
  out.steps = usage.steps;
  out.tool_calls = usage.tool_calls;
  out.run_time_ms = usage.run_time.millis();
  out.second_time_ms = usage.second_time.millis();
  const std::uint64_t max_ms = config.max_run_time.millis();
  const std::uint64_t second_ms = config.second_time_limit.millis();
  const bool hard = (config.max_steps != 0 && usage.steps > config.max_steps) ||
                    (config.max_tool_calls != 0 && usage.tool_calls > config.max_tool_calls) ||
                    (max_ms != 0 && out.run_time_ms > max_ms) || (second_ms != 0 && out.second_time_ms > second_ms);
  const bool soft = (config.soft_steps != 0 && usage.steps > config.soft_steps) ||
                    (config.soft_tool_calls != 0 && usage.tool_calls > config.soft_tool_calls);
  out.soft_exceeded = soft;
  out.hard_exceeded = hard;
  out.hard_exceeded_copy = hard;
  out.first_byte = config.first_byte;
  out.second_byte = hard ? config.second_byte : 0;
  return out;
}

}  // namespace hadrel::agent_core
