// Stage 3 of a dispatch: outside plan mode, a call that is not itself
// planning or bookkeeping tells the run's planning state that the agent is
// exploring. The first such call moves the state to reconnaissance, moves the
// run row ("planning.reconnaissance") and announces the phase; a row that
// cannot be moved leaves the state as it was, with a note for the model.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include <hadrel_lib/agent/run/run_task_state.hpp>

namespace hadrel::app::agent_loop {
class SharedPlanningRecord;
}  // namespace hadrel::app::agent_loop

namespace hadrel::app::agent_run {

inline constexpr std::string_view kReconnaissanceJournalKind = "planning.reconnaissance";

// Not one of the planning, orchestration and skill tools, nor a job_output
// call that sends data (or whose arguments do not parse).
bool counts_as_reconnaissance(std::string_view tool_name, std::string_view argument_text);

// An assessing record moves to reconnaissance; answers how to put it back.
// Any other record is left alone (none).
std::optional<std::function<void()>> record_reconnaissance(std::shared_ptr<agent_loop::SharedPlanningRecord> record);

// The task state's port over the run's planning record. A run without a
// ledger has no row to move: its record moves and nothing else happens.
std::function<std::optional<std::function<void()>>(std::string_view)> reconnaissance_port(
    std::shared_ptr<agent_loop::SharedPlanningRecord> record, bool ledger);

boost::asio::awaitable<void> planning_reconnaissance_stage(RegularTaskState& state, const llm::LlmToolCall& call);

}  // namespace hadrel::app::agent_run
