#include <hadrel_lib/agent/loop/provider_native_marker.hpp>

#include <algorithm>
#include <map>
#include <string>

#include <hadrel_agent_core/context/token_economy.hpp>

namespace hadrel::app::agent_loop {

std::vector<llm::LlmToolDef> apply_provider_native_markers(std::vector<llm::LlmToolDef> definitions,
                                                           std::string_view run_id, bool deferral, bool native_switch) {
  const std::map<std::string, std::string> markers = agent_core::provider_native_markers(run_id);
  const std::vector<std::string> fixed = agent_core::non_deferrable_tool_names(run_id);
  for (auto& definition : definitions) {
    definition.link_id.reset();
    if (!deferral || !native_switch || markers.empty()) continue;
    if (std::find(fixed.begin(), fixed.end(), definition.name) != fixed.end()) continue;
    if (auto found = markers.find(definition.name); found != markers.end()) definition.link_id = found->second;
  }
  return definitions;
}

}  // namespace hadrel::app::agent_loop
