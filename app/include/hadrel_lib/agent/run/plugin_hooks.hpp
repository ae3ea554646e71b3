// The run's side of plugin hooks around a tool call: the PreToolUse dispatch
// before the permission decision and the PostToolUse dispatch after the
// call, each summarised for the pending notes (and, before the call, a block
// reason). A run without plugin hooks for the event dispatches nothing.
#pragma once

#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <hadrel_hooks/hook_summary.hpp>
#include <hadrel_lib/agent/run/run_task_state.hpp>
#include <hadrel_tools_core/types/tool_records.hpp>

namespace hadrel::app::agent_run {

// The permission mode hook input carries: "plan" for planning runs,
// "bypassPermissions" for full access, "dontAsk" for unattended runs,
// "acceptEdits" for the accept-edits mode, else "default".
hooks::HookPermissionMode hook_permission_mode(std::string_view permission_mode, std::string_view run_mode,
                                               bool unattended);

hooks::HookRunContext hook_run_context(const RegularTaskState& state);

boost::asio::awaitable<hooks::HookDispatchSummary> run_pre_tool_use_hooks(const RegularTaskState& state,
                                                                          const llm::LlmToolCall& call,
                                                                          const nlohmann::json& arguments);

boost::asio::awaitable<hooks::HookDispatchSummary> run_post_tool_use_hooks(const RegularTaskState& state,
                                                                           const llm::LlmToolCall& call,
                                                                           const nlohmann::json& arguments,
                                                                           const tools_core::ToolOutput& output);

// Appends the summary's texts to the run's pending notes.
void append_hook_notes(RegularTaskState& state, const hooks::HookDispatchSummary& summary);

}  // namespace hadrel::app::agent_run
