// The tool execution module of a run: the per-call tool context, the last
// gate before a tool runs (lifecycle authorisation, the once guard, panic
// isolation), argument parsing, the parallel pre-check and executor, and the
// race of an execution against the run's cancellation.
#pragma once

#include <string>

#include <hadrel_tools_core/types/tool_context.hpp>

namespace hadrel::app::agent_run {

// A shallow copy of the run-level context (shared services gain a reference,
// texts are copied) stamped with the call id before it is handed out.
tools_core::ToolContext clone_tool_context(const tools_core::ToolContext& base, std::string tool_call_id);

}  // namespace hadrel::app::agent_run
