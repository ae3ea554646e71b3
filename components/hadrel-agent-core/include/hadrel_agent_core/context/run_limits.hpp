// The step, tool-call and time limits of one run. The model sampler asks
// before each model call, tool dispatch before each tool call; the run clock
// can be suspended so that waiting does not count as run time.
// REQUIRES external synchronization (one record per run, used by its task).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace hadrel::agent_core {

enum class RunStopCode : std::uint8_t {
  max_steps = 0,
  max_tool_calls = 1,
  max_run_time = 2,
  soft_budget_without_progress = 3,
  aborted = 4,
  go_on = 255,
};

// Seconds and nanoseconds, added with carry and saturation.
struct RunDuration {
  std::uint64_t seconds = 0;
  std::uint32_t nanos = 0;

  std::uint64_t millis() const noexcept;
  RunDuration plus(RunDuration other) const noexcept;
  static RunDuration from(std::chrono::nanoseconds value) noexcept;
  bool operator==(const RunDuration&) const = default;
};

// 0 in a limit means "no limit".
struct RunLimits {
  std::uint32_t steps = 0;
  std::uint32_t tool_calls = 0;
  std::uint32_t max_steps = 0;
  std::uint32_t max_tool_calls = 0;
  std::uint32_t soft_steps = 0;
  std::uint32_t step_patience = 0;
  std::uint32_t last_progress_step = 0;
  std::uint32_t soft_tool_calls = 0;
  std::uint32_t tool_patience = 0;
  std::uint32_t last_progress_tool_call = 0;
  std::uint64_t max_run_time_ms = 0;
  RunDuration active{};
  std::optional<std::chrono::steady_clock::time_point> interval_start;
};

// Counts one step; `now` is the monotonic instant of the check.
RunStopCode check_step_limits(RunLimits& limits, bool aborted, std::chrono::steady_clock::time_point now);
// Counts one tool call.
RunStopCode check_tool_call_limits(RunLimits& limits, bool aborted, std::chrono::steady_clock::time_point now);
RunDuration active_run_time(const RunLimits& limits, std::chrono::steady_clock::time_point now);
// Opens the run clock's interval when none is open.
void resume_run_clock(RunLimits& limits, std::chrono::steady_clock::time_point now);
// Closes the open interval into the active time; returns what it added.
RunDuration suspend_run_clock(RunLimits& limits, std::chrono::steady_clock::time_point now);

struct LimitsConfig {
  RunDuration max_run_time{};
  RunDuration second_time_limit{};
  std::uint32_t soft_steps = 0;
  std::uint32_t soft_tool_calls = 0;
  std::uint32_t max_steps = 0;
  std::uint32_t max_tool_calls = 0;
  std::uint8_t first_byte = 0;
  std::uint8_t second_byte = 0;
};

struct LimitsUsage {
  std::uint32_t steps = 0;
  std::uint32_t tool_calls = 0;
  RunDuration run_time{};
  RunDuration second_time{};
};

struct LimitsSnapshot {
  std::uint32_t steps = 0;
  std::uint32_t tool_calls = 0;
  std::uint64_t run_time_ms = 0;
  std::uint64_t second_time_ms = 0;
  bool soft_exceeded = false;
  bool hard_exceeded = false;
  bool hard_exceeded_copy = false;
  std::uint8_t first_byte = 0;
  std::uint8_t second_byte = 0;  // only when a hard limit is exceeded
  bool operator==(const LimitsSnapshot&) const = default;
};

LimitsSnapshot limits_snapshot(const LimitsConfig& config, const LimitsUsage& usage);

}  // namespace hadrel::agent_core
