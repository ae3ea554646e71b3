#include <hadrel_agent_core/context/token_economy.hpp>

#include <algorithm>
#include <mutex>

#include <hadrel_util/text.hpp>

namespace hadrel::agent_core {
namespace token_economy_detail {

struct RunExposure {
  std::vector<ToolCatalogueEntry> catalogue;
  std::set<std::string> activated;
  std::map<std::string, std::string> markers;
};

struct State {
  std::mutex mutex;
  std::map<std::string, RunExposure, std::less<>> runs;
};

State& state() {
  static State s;
  return s;
}

template <class F>
auto with_run(std::string_view run_id, F&& f) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  auto found = s.runs.find(run_id);
  if (found == s.runs.end()) found = s.runs.emplace(std::string(run_id), RunExposure{}).first;
  return f(found->second);
}

template <class F>
auto read_run(std::string_view run_id, F&& f) -> decltype(f(std::declval<const RunExposure&>())) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  const auto found = s.runs.find(run_id);
  if (found == s.runs.end()) return {};
  return f(found->second);
}

}  // namespace token_economy_detail

namespace tecd = token_economy_detail;

void store_tool_catalogue(std::string_view run_id, std::vector<ToolCatalogueEntry> entries) {
  tecd::with_run(run_id, [&](tecd::RunExposure& run) { run.catalogue = std::move(entries); });
}

std::vector<ToolCatalogueEntry> tool_catalogue(std::string_view run_id) {
  return tecd::read_run(run_id, [](const tecd::RunExposure& run) { return run.catalogue; });
}

std::set<std::string> activated_tool_names(std::string_view run_id) {
  return tecd::read_run(run_id, [](const tecd::RunExposure& run) { return run.activated; });
}

std::vector<std::string> non_deferrable_tool_names(std::string_view run_id) {
  return tecd::read_run(run_id, [](const tecd::RunExposure& run) {
    std::vector<std::string> names;
    for (const ToolCatalogueEntry& entry : run.catalogue) {
      if (!entry.deferrable) names.push_back(entry.name);
    }
    return names;
  });
}

std::map<std::string, std::string> provider_native_markers(std::string_view run_id) {
  return tecd::read_run(run_id, [](const tecd::RunExposure& run) { return run.markers; });
}

void activate_deferred_tools(std::string_view run_id, std::span<const std::string> names) {
  if (names.empty()) return;
  tecd::with_run(run_id, [&](tecd::RunExposure& run) { run.activated.insert(names.begin(), names.end()); });
}

void activate_wanted_deferrable_tools(std::string_view run_id, const std::set<std::string>& wanted) {
  if (wanted.empty()) return;
  tecd::with_run(run_id, [&](tecd::RunExposure& run) {
    for (const ToolCatalogueEntry& entry : run.catalogue) {
      if (entry.deferrable && wanted.contains(entry.name)) run.activated.insert(entry.name);
    }
  });
}

void activate_capability_tools(std::string_view run_id, std::span<const std::string> capability_ids) {
  if (capability_ids.empty()) return;
  tecd::with_run(run_id, [&](tecd::RunExposure& run) {
    for (const ToolCatalogueEntry& entry : run.catalogue) {
      if (!entry.deferrable) continue;
      const bool declares = std::any_of(entry.capability_ids.begin(), entry.capability_ids.end(), [&](const auto& id) {
        return std::find(capability_ids.begin(), capability_ids.end(), id) != capability_ids.end();
      });
      if (declares) run.activated.insert(entry.name);
    }
  });
}

void record_tool_activation(std::string_view run_id, std::span<const std::string> names, std::string_view marker) {
  if (names.empty()) return;
  tecd::with_run(run_id, [&](tecd::RunExposure& run) {
    for (const std::string& name : names) {
      run.activated.insert(name);
      if (!util::is_blank(marker)) run.markers[name] = std::string(marker);
    }
  });
}

void clear_tool_exposure_state(std::string_view run_id) {
  tecd::with_run(run_id, [](tecd::RunExposure& run) {
    run.activated.clear();
    run.markers.clear();
  });
}

void forget_tool_exposure_run(std::string_view run_id) {
  tecd::State& s = tecd::state();
  std::lock_guard lock(s.mutex);
  if (const auto found = s.runs.find(run_id); found != s.runs.end()) s.runs.erase(found);
}

}  // namespace hadrel::agent_core
