// The run budget gate of a sampling step: every step counts one turn against
// the run's limits; a hard limit ends the run, a stall past the soft turn
// budget is judged by the loop arbiter (at most three times a run), and the
// run's budget checkpoint is evaluated afterwards.
// REQUIRES external synchronization (the run's task).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include <hadrel_agent_core/budget/run_budget_tracker.hpp>
#include <hadrel_lib/agent/loop/loop_state.hpp>

namespace hadrel::app::agent_loop {

inline constexpr std::string_view kBudgetStallGoOnNote =
    "【系统】运行预算曾判定进展不足。交互任务继续，请换思路推进，避免空转。";
inline constexpr std::string_view kBudgetStallAllowedNote =
    "【系统】运行预算曾判定进展不足，独立裁判允许继续。请换思路推进，避免空转。";
inline constexpr std::string_view kCheckpointContinueDetail = "任务已跨过常规轮次检查点，因仍有进展而继续执行";
inline constexpr std::uint32_t kMaxBudgetArbiterConsultations = 3;

// The sampling limits of a run: HADREL_RUN_MAX_TURNS, HADREL_RUN_SOFT_TURNS,
// HADREL_RUN_STALL_TURNS and HADREL_RUN_MAX_MS, each a decimal count; unset,
// blank or unreadable leaves the limit at 0 (none).
void apply_run_budget_settings(agent_core::RunBudgetTracker& tracker);

// "已达运行上限（<verdict text>）。"
std::string run_limit_message(agent_core::BudgetVerdict verdict);

// Nothing to go on; an outcome ends the step (limit reached, cancelled, a failed checkpoint).
boost::asio::awaitable<std::optional<SampleOutcome>> run_budget_gate(LoopState& state);

}  // namespace hadrel::app::agent_loop
