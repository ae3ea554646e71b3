// How many tokens a model route can take: the window the run respects
// (effective), the one a catalogue publishes (catalogue) and the one the user
// set (user); 0 stands for unknown. The catalogues are reached through
// narrow lookups so tests and later services can supply them.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <hadrel_agent_core/model/model_selection.hpp>

namespace hadrel::app::agent_run {

// What the run context knows about windows.
struct ContextWindowInputs {
  std::string current_provider_id;  // the run's current model selection
  std::string current_model_id;
  std::uint64_t configured_window = 0;  // of the current model
  std::uint64_t user_window = 0;        // of the current model
  std::map<std::string, std::uint64_t, std::less<>> user_windows;     // model id -> window
  std::map<std::string, std::uint64_t, std::less<>> gateway_windows;  // model id -> window, from the gateway list
};

struct ContextWindows {
  std::uint64_t effective = 0;
  std::uint64_t catalog = 0;
  std::uint64_t user = 0;
  bool operator==(const ContextWindows&) const = default;
};

// The process-wide catalogue caches the resolution reads.
struct ContextWindowCatalogs {
  // The window of a model in the gateway's cached model list for a credential; 0 when not listed.
  std::function<std::uint64_t(std::string_view credential, std::string_view model)> gateway_cached;
  // The content service's catalogue window of a model, if it lists the model.
  std::function<std::optional<std::uint64_t>(std::string_view model)> content_service;
};

// The gateway lookup reads the cached gateway model list; the content
// service's catalogue is not part of this build and knows no model.
ContextWindowCatalogs default_context_window_catalogs();

ContextWindows resolve_context_windows(const ContextWindowInputs& inputs, const agent_core::ModelSelection& route,
                                       const ContextWindowCatalogs& catalogs);

}  // namespace hadrel::app::agent_run
