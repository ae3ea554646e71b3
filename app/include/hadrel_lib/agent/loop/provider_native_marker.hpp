// The provider-native deferral marker: for providers that load deferred tools
// natively, each offered definition carries the text that identifies the tool
// search which activated it. Reads HADREL_PROVIDER_NATIVE_DEFERRED at each use.
// Thread-safe (the marker map is copied out of the token-economy state).
#pragma once

#include <string_view>
#include <vector>

#include <hadrel_llm/llm_types.hpp>

namespace hadrel::app::agent_loop {

// Sets or clears every definition's marker: with both switches on, a
// deferrable tool gets the run's marker for its name (cleared when it has
// none); otherwise every marker is cleared.
std::vector<llm::LlmToolDef> apply_provider_native_markers(std::vector<llm::LlmToolDef> definitions,
                                                           std::string_view run_id, bool deferral, bool native_switch);

}  // namespace hadrel::app::agent_loop
