// The first bookkeeping after a tool ran: its outcome made durable, the
// run-lifecycle hooks allowed to observe it (once per step and call, unable
// to grant anything), and the plugin post-tool texts added to the run's
// pending notes.
#pragma once

#include <expected>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <hadrel_lib/agent/run/run_task_state.hpp>
#include <hadrel_lib/agent/run/tool_outcome_recording.hpp>
#include <hadrel_tools_core/types/tool_records.hpp>

namespace hadrel::app::agent_run {

// A recording error ends the dispatch of the run; the rest never fails it.
boost::asio::awaitable<std::expected<void, RunStop>> after_tool(RegularTaskState& state, const llm::LlmToolCall& call,
                                                                const nlohmann::json& arguments,
                                                                const tools_core::ToolOutput& output);

}  // namespace hadrel::app::agent_run
