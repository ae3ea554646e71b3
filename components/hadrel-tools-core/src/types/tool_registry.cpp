#include <hadrel_tools_core/types/tool_registry.hpp>

namespace hadrel::tools_core {

ToolRegistry::ToolRegistry(std::vector<ToolHandle> tools) : tools_(std::move(tools)) {
  by_name_.reserve(tools_.size());
  for (const ToolHandle& tool : tools_) by_name_.emplace_back(tool->definition().name, tool);
}

ToolHandle ToolRegistry::find(std::string_view name) const {
  for (const auto& [tool_name, tool] : by_name_) {
    if (tool_name == name) return tool;
  }
  return nullptr;
}

std::vector<llm::LlmToolDef> ToolRegistry::exposed_tool_defs() const {
  std::vector<llm::LlmToolDef> defs;
  defs.reserve(tools_.size());
  for (const ToolHandle& tool : tools_) {
    if (tool->execution_hints().discovery == ToolDiscovery::hidden) continue;
    defs.push_back(to_llm_tool_def(tool->definition()));
  }
  return defs;
}

}  // namespace hadrel::tools_core
