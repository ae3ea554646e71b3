// What the shell policy needs of a tool call's context.
#pragma once

#include <hadrel_agent_core/shell/risk_normalize.hpp>
#include <hadrel_tools_core/types/tool_context.hpp>

namespace hadrel::app::shell_tool {

// The risk classifier's view of the call: work directory, session, runtime
// and sandbox roots, path grants, the user's request and the sandbox mode.
agent_core::ShellRiskContext shell_risk_context(const tools_core::ToolContext& context);

}  // namespace hadrel::app::shell_tool
