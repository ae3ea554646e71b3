#include <hadrel_tools_core/types/tool_registry.hpp>

#include <hadrel_tools_core/catalog/tool_table_order.hpp>

namespace hadrel::tools_core {

ToolRegistry::ToolRegistry(std::vector<ToolHandle> tools) : tools_(std::move(tools)) {
  by_name_.reserve(tools_.size());
  names_.reserve(tools_.size());
  for (const ToolHandle& tool : tools_) {
    by_name_.emplace_back(tool->definition().name, tool);
    names_.push_back(by_name_.back().first);
  }
}

ToolHandle ToolRegistry::find(std::string_view name) const {
  for (const auto& [tool_name, tool] : by_name_) {
    if (tool_name == name) return tool;
  }
  return nullptr;
}

std::vector<llm::LlmToolDef> ToolRegistry::exposed_tool_defs() const { return collect_tool_definitions(tools_); }

}  // namespace hadrel::tools_core
