#include <hadrel_lib/agent/run/tool_exec.hpp>

namespace hadrel::app::agent_run {

tools_core::ToolContext clone_tool_context(const tools_core::ToolContext& base, std::string tool_call_id) {
  tools_core::ToolContext clone = base;
  clone.tool_call_id = std::move(tool_call_id);
  return clone;
}

}  // namespace hadrel::app::agent_run
