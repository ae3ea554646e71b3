// The process-wide token-economy state of tool exposure: per run id, the
// run's tool catalogue (what tool search searches), the deferred tools
// activated so far and the provider-native marker of each activated tool.
// One lock guards the whole state and is held only for a copy or an update.
// Safe for concurrent use.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace hadrel::agent_core {

struct ToolCatalogueEntry {
  std::string name;
  std::string description;
  std::string parameter_text;
  std::vector<std::string> capability_ids;  // byte order, each once
  bool demand_gated = false;
  bool deferrable = true;
  bool operator==(const ToolCatalogueEntry&) const = default;
};

// Replaces the run's catalogue.
void store_tool_catalogue(std::string_view run_id, std::vector<ToolCatalogueEntry> entries);
// Changes whenever the run's catalogue, activated set or markers may have
// changed, and when its state is dropped; 0 for a run without state. A value
// is never handed out twice in a process, so an equal value means nothing changed.
std::uint64_t tool_exposure_revision(std::string_view run_id);
std::vector<ToolCatalogueEntry> tool_catalogue(std::string_view run_id);

// The run's activated set (empty when none).
std::set<std::string> activated_tool_names(std::string_view run_id);
// The names of the run's catalogue entries that are not deferrable, in catalogue order.
std::vector<std::string> non_deferrable_tool_names(std::string_view run_id);
std::map<std::string, std::string> provider_native_markers(std::string_view run_id);

// Adds the names to the run's activated set; nothing for an empty list.
void activate_deferred_tools(std::string_view run_id, std::span<const std::string> names);
// Adds the deferrable catalogue entries whose name is wanted (names sorted, each once).
void activate_wanted_deferrable_tools(std::string_view run_id, const std::set<std::string>& wanted);
// Adds the deferrable catalogue entries that declare one of the capability ids.
void activate_capability_tools(std::string_view run_id, std::span<const std::string> capability_ids);
// Adds the names and, for a non-blank marker, records it for each of them.
void record_tool_activation(std::string_view run_id, std::span<const std::string> names, std::string_view marker);
// Forgets the run's activated set and markers (its catalogue stays until replaced).
void clear_tool_exposure_state(std::string_view run_id);
// Drops everything kept for the run; its owner calls it when the run ends.
void forget_tool_exposure_run(std::string_view run_id);

}  // namespace hadrel::agent_core
