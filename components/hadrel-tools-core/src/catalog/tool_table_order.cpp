#include <hadrel_tools_core/catalog/tool_table_order.hpp>

#include <algorithm>
#include <optional>

namespace hadrel::tools_core {

std::vector<llm::LlmToolDef> collect_tool_definitions(std::span<const ToolHandle> tools) {
  std::vector<llm::LlmToolDef> definitions;
  definitions.reserve(tools.size());
  for (const ToolHandle& tool : tools) {
    if (tool->execution_hints().discovery == ToolDiscovery::hidden) continue;
    definitions.push_back(to_llm_tool_def(tool->definition()));
  }
  return definitions;
}

ToolOrderMap index_tool_order(std::span<const llm::LlmToolDef> definitions) {
  ToolOrderMap order;
  order.reserve(definitions.size());
  for (std::size_t i = 0; i < definitions.size(); ++i) order.insert_or_assign(definitions[i].name, i);
  return order;
}

void sort_tools_by_catalogue_order(std::vector<llm::LlmToolDef>& table, const ToolOrderMap& order) {
  if (table.size() < 2 || order.empty()) return;
  const auto position = [&order](const llm::LlmToolDef& tool) -> std::optional<std::size_t> {
    const auto found = order.find(tool.name);
    if (found == order.end()) return std::nullopt;
    return found->second;
  };
  std::stable_sort(table.begin(), table.end(), [&position](const llm::LlmToolDef& a, const llm::LlmToolDef& b) {
    const std::optional<std::size_t> pa = position(a);
    if (!pa) return false;
    const std::optional<std::size_t> pb = position(b);
    return !pb || *pa < *pb;
  });
}

}  // namespace hadrel::tools_core
