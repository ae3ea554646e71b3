// The run budget of the dispatch and the sampling step: the limits a run's
// source gives it, and the checkpoint that, the first time the soft line is
// crossed, has the session checkpoint written, journals it and tells the
// desktop shell, and, the first time the hard line is crossed, journals it
// and stops an enforced run with "BUDGET_EXCEEDED" (a shadow budget only
// records that it would have).
#pragma once

#include <expected>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include <hadrel_agent_core/budget/run_budget_tracker.hpp>
#include <hadrel_lib/agent/run/run_task_state.hpp>
#include <hadrel_lib/agent/run/tool_outcome_recording.hpp>
#include <hadrel_types/shared_enums.hpp>

namespace hadrel::app::agent_run {

inline constexpr std::string_view kBudgetExceeded = "BUDGET_EXCEEDED";

// The limits of a run from its source; HADREL_BUDGET_ENFORCEMENT=enforce
// (letters in any case) enforces every profile.
agent_core::RunBudgetLimits budget_limits_for_source(types::RunSource source);

// "Written", "NopUsable", "NopMissing", "Failed", "WaitTimedOut", "StaleGeneration".
std::string_view checkpoint_status_word(CheckpointStatus status) noexcept;

// One consultation of the run's budget; a stop only for an enforced hard line.
boost::asio::awaitable<std::expected<void, RunStop>> budget_checkpoint(RegularTaskState& state);

}  // namespace hadrel::app::agent_run
