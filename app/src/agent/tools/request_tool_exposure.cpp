#include <hadrel_lib/agent/tools/request_tool_exposure.hpp>

#include <algorithm>

#include <hadrel_lib/agent/tools/background_subagents.hpp>
#include <hadrel_tools_core/catalog/tool_table_order.hpp>

namespace hadrel::app::agent_tools {

namespace request_tool_exposure_detail {

agent_core::ToolCatalogueEntry catalogue_entry(const tools_core::ToolDefinition& definition,
                                               const tools_core::ExecutionHints& hints) {
  std::vector<std::string> ids = hints.capability_ids;
  for (std::string& id : agent_core::builtin_capability_ids(definition.name)) ids.push_back(std::move(id));
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return agent_core::ToolCatalogueEntry{definition.name, definition.description,
                                        agent_core::collect_schema_text(definition.input_schema), std::move(ids),
                                        hints.demand_gated, hints.discovery != tools_core::ToolDiscovery::direct};
}

}  // namespace request_tool_exposure_detail

std::vector<agent_core::ToolCatalogueEntry> build_tool_catalogue(std::span<const ToolHandle> tools) {
  std::vector<agent_core::ToolCatalogueEntry> entries;
  entries.reserve(tools.size());
  for (const ToolHandle& tool : tools) {
    entries.push_back(request_tool_exposure_detail::catalogue_entry(tool->definition(), tool->execution_hints()));
  }
  return entries;
}

std::vector<llm::LlmToolDef> expose_request_tools(const RequestToolExposureInput& input) {
  return expose_request_tools_with(input, agent_core::ExposureSwitches::from_environment());
}

std::vector<llm::LlmToolDef> expose_request_tools_with(const RequestToolExposureInput& input,
                                                       const agent_core::ExposureSwitches& switches) {
  // Each tool's definition and hints are asked once per request; the catalogue,
  // the offered definitions and the registered names all derive from them.
  std::vector<agent_core::ToolCatalogueEntry> catalogue;
  std::vector<llm::LlmToolDef> definitions;
  std::vector<std::string> names;
  catalogue.reserve(input.tools.size());
  definitions.reserve(input.tools.size());
  names.reserve(input.tools.size());
  for (const ToolHandle& tool : input.tools) {
    tools_core::ToolDefinition definition = tool->definition();
    const tools_core::ExecutionHints hints = tool->execution_hints();
    catalogue.push_back(request_tool_exposure_detail::catalogue_entry(definition, hints));
    names.push_back(definition.name);
    // A hidden tool is never listed, whatever the exposure rules say. The
    // definition is built afresh per request, so its texts and schema move.
    if (hints.discovery != tools_core::ToolDiscovery::hidden) {
      llm::LlmToolDef offered;
      offered.name = std::move(definition.name);
      offered.description = std::move(definition.description);
      offered.parameters = std::move(definition.input_schema);
      definitions.push_back(std::move(offered));
    }
  }
  agent_core::store_tool_catalogue(input.run_id, std::move(catalogue));

  agent_core::TurnSituationCounts counts;
  if (input.count_running_session_jobs) counts.running_jobs = input.count_running_session_jobs(input.session_id);
  counts.running_subagents = count_running_background_subagents(input.session_id);
  agent_core::expose_turn_situation_tools(input.run_id, input.messages, counts, switches.defer);

  definitions = agent_core::apply_tool_exposure(std::move(definitions), names,
                                                agent_core::latest_user_request_text(input.messages),
                                                input.computer_use_active, input.run_id, input.run_mode, switches);
  return agent_core::strip_mode_excluded_tools(std::move(definitions), input.run_mode);
}

}  // namespace hadrel::app::agent_tools
