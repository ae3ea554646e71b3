#include <hadrel_lib/agent/tools/request_tool_exposure.hpp>

#include <algorithm>

#include <hadrel_lib/agent/tools/request_tool_exposure_memo.hpp>

namespace hadrel::app::agent_tools {

agent_core::ToolCatalogueEntry tool_catalogue_entry(const tools_core::ToolDefinition& definition,
                                                   const tools_core::ExecutionHints& hints) {
  std::vector<std::string> ids = hints.capability_ids;
  for (std::string& id : agent_core::builtin_capability_ids(definition.name)) ids.push_back(std::move(id));
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return agent_core::ToolCatalogueEntry{definition.name, definition.description,
                                        agent_core::collect_schema_text(definition.input_schema), std::move(ids),
                                        hints.demand_gated, hints.discovery != tools_core::ToolDiscovery::direct};
}

std::vector<agent_core::ToolCatalogueEntry> build_tool_catalogue(std::span<const ToolHandle> tools) {
  std::vector<agent_core::ToolCatalogueEntry> entries;
  entries.reserve(tools.size());
  for (const ToolHandle& tool : tools) {
    entries.push_back(tool_catalogue_entry(tool->definition(), tool->execution_hints()));
  }
  return entries;
}

std::vector<llm::LlmToolDef> expose_request_tools_with(const RequestToolExposureInput& input,
                                                       const agent_core::ExposureSwitches& switches) {
  RequestToolExposureMemo memo;
  return *memo.expose(input, switches);
}

}  // namespace hadrel::app::agent_tools
