#include <hadrel_lib/agent/tools/request_tool_exposure.hpp>

#include <algorithm>

#include <hadrel_lib/agent/tools/background_subagents.hpp>
#include <hadrel_tools_core/catalog/tool_table_order.hpp>

namespace hadrel::app::agent_tools {

std::vector<agent_core::ToolCatalogueEntry> build_tool_catalogue(std::span<const ToolHandle> tools) {
  std::vector<agent_core::ToolCatalogueEntry> entries;
  entries.reserve(tools.size());
  for (const ToolHandle& tool : tools) {
    const tools_core::ToolDefinition definition = tool->definition();
    const tools_core::ExecutionHints hints = tool->execution_hints();
    std::vector<std::string> ids = hints.capability_ids;
    for (std::string& id : agent_core::builtin_capability_ids(definition.name)) ids.push_back(std::move(id));
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    entries.push_back(agent_core::ToolCatalogueEntry{definition.name, definition.description,
                                                     agent_core::collect_schema_text(definition.input_schema),
                                                     std::move(ids), hints.demand_gated,
                                                     hints.discovery != tools_core::ToolDiscovery::direct});
  }
  return entries;
}

std::vector<std::string> registered_tool_names(std::span<const ToolHandle> tools) {
  std::vector<std::string> names;
  names.reserve(tools.size());
  for (const ToolHandle& tool : tools) names.push_back(tool->definition().name);
  return names;
}

std::vector<llm::LlmToolDef> expose_request_tools(const RequestToolExposureInput& input) {
  return expose_request_tools_with(input, agent_core::ExposureSwitches::from_environment());
}

std::vector<llm::LlmToolDef> expose_request_tools_with(const RequestToolExposureInput& input,
                                                       const agent_core::ExposureSwitches& switches) {
  agent_core::store_tool_catalogue(input.run_id, build_tool_catalogue(input.tools));

  agent_core::TurnSituationCounts counts;
  if (input.count_running_session_jobs) counts.running_jobs = input.count_running_session_jobs(input.session_id);
  counts.running_subagents = count_running_background_subagents(input.session_id);
  agent_core::expose_turn_situation_tools(input.run_id, input.messages, counts, switches.defer);

  // A hidden tool is never listed, whatever the exposure rules say.
  std::vector<llm::LlmToolDef> definitions = tools_core::collect_tool_definitions(input.tools);

  definitions = agent_core::apply_tool_exposure(std::move(definitions), registered_tool_names(input.tools),
                                                agent_core::latest_user_request_text(input.messages),
                                                input.computer_use_active, input.run_id, input.run_mode, switches);
  return agent_core::strip_mode_excluded_tools(std::move(definitions), input.run_mode);
}

}  // namespace hadrel::app::agent_tools
