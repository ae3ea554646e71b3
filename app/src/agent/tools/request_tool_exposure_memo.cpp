#include <hadrel_lib/agent/tools/request_tool_exposure_memo.hpp>

#include <hadrel_agent_core/context/token_economy.hpp>
#include <hadrel_lib/agent/tools/background_subagents.hpp>

namespace hadrel::app::agent_tools {

bool RequestToolExposureMemo::refresh_slots(std::span<const ToolHandle> tools) {
  bool changed = slots_.size() != tools.size();
  slots_.resize(tools.size());
  for (std::size_t i = 0; i < tools.size(); ++i) {
    ToolSlot& slot = slots_[i];
    const ToolHandle& tool = tools[i];
    std::optional<std::uint64_t> version = tool->definition_version();
    if (slot.tool == tool && version && slot.version == version) continue;
    tools_core::ToolDefinition definition = tool->definition();
    const tools_core::ExecutionHints hints = tool->execution_hints();
    ToolSlot fresh;
    fresh.tool = tool;
    fresh.version = version;
    fresh.entry = tool_catalogue_entry(definition, hints);
    // A hidden tool is never listed, whatever the exposure rules say.
    fresh.hidden = hints.discovery == tools_core::ToolDiscovery::hidden;
    fresh.offered.name = std::move(definition.name);
    fresh.offered.description = std::move(definition.description);
    fresh.offered.parameters = std::move(definition.input_schema);
    // A slot whose values came back the same keeps what was decided from it.
    if (!slot.tool || slot.hidden != fresh.hidden || !(slot.entry == fresh.entry) ||
        !tools_core::same_tool_definition(slot.offered, fresh.offered)) {
      changed = true;
    }
    slot = std::move(fresh);
  }
  return changed;
}

tools_core::SharedToolDefinitions RequestToolExposureMemo::expose(const RequestToolExposureInput& input,
                                                                  const agent_core::ExposureSwitches& switches) {
  const bool tools_changed = refresh_slots(input.tools);
  const bool first = !table_ || decided_.run_id != input.run_id;
  // The catalogue stays stored while the run's exposure state has not moved since the last call.
  if (first || tools_changed || agent_core::tool_exposure_revision(input.run_id) != revision_) {
    std::vector<agent_core::ToolCatalogueEntry> catalogue;
    catalogue.reserve(slots_.size());
    for (const ToolSlot& slot : slots_) catalogue.push_back(slot.entry);
    agent_core::store_tool_catalogue(input.run_id, std::move(catalogue));
  }

  agent_core::TurnSituationCounts counts;
  if (input.count_running_session_jobs) counts.running_jobs = input.count_running_session_jobs(input.session_id);
  counts.running_subagents = count_running_background_subagents(input.session_id);
  agent_core::expose_turn_situation_tools(input.run_id, input.messages, counts, switches.defer);

  Decided decided;
  decided.run_id = input.run_id;
  decided.run_mode = input.run_mode;
  decided.computer_use_active = input.computer_use_active;
  decided.defer = switches.defer;
  decided.fetch_direct = switches.fetch_direct;
  decided.output_retrieve = switches.output_retrieve;
  // Without deferral the exposure rules never read the request.
  if (switches.defer) decided.latest_request = agent_core::latest_user_request_text(input.messages);
  const std::uint64_t revision = agent_core::tool_exposure_revision(input.run_id);
  if (!first && !tools_changed && revision == revision_ && decided == decided_) return table_;

  std::vector<llm::LlmToolDef> definitions;
  std::vector<std::string> names;
  definitions.reserve(slots_.size());
  names.reserve(slots_.size());
  for (const ToolSlot& slot : slots_) {
    names.push_back(slot.offered.name);
    if (!slot.hidden) definitions.push_back(slot.offered);
  }
  definitions = agent_core::apply_tool_exposure(std::move(definitions), names, decided.latest_request,
                                                input.computer_use_active, input.run_id, input.run_mode, switches);
  table_ = std::make_shared<const std::vector<llm::LlmToolDef>>(
      agent_core::strip_mode_excluded_tools(std::move(definitions), input.run_mode));
  decided_ = std::move(decided);
  revision_ = revision;
  return table_;
}

}  // namespace hadrel::app::agent_tools
