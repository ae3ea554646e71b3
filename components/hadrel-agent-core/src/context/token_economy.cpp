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
  std::uint64_t revision = 0;
};

struct State {
  std::mutex mutex;
  std::map<std::string, RunExposure, std::less<>> runs;
  std::uint64_t last_revision = 0;
};

State& state() {
  static State s;
  return s;
}

// `f` returns whether it changed the run's state; a change (and a new state)
// takes a new revision.
template <class F>
void with_run(std::string_view run_id, F&& f) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  auto found = s.runs.find(run_id);
  if (found == s.runs.end()) {
    found = s.runs.emplace(std::string(run_id), RunExposure{}).first;
    found->second.revision = ++s.last_revision;
  }
  if (f(found->second)) found->second.revision = ++s.last_revision;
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
  tecd::with_run(run_id, [&](tecd::RunExposure& run) {
    run.catalogue = std::move(entries);
    return true;
  });
}

std::uint64_t tool_exposure_revision(std::string_view run_id) {
  return tecd::read_run(run_id, [](const tecd::RunExposure& run) { return run.revision; });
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
  tecd::with_run(run_id, [&](tecd::RunExposure& run) {
    bool added = false;
    for (const std::string& name : names) added = run.activated.insert(name).second || added;
    return added;
  });
}

void activate_wanted_deferrable_tools(std::string_view run_id, const std::set<std::string>& wanted) {
  if (wanted.empty()) return;
  tecd::with_run(run_id, [&](tecd::RunExposure& run) {
    bool added = false;
    for (const ToolCatalogueEntry& entry : run.catalogue) {
      if (entry.deferrable && wanted.contains(entry.name)) added = run.activated.insert(entry.name).second || added;
    }
    return added;
  });
}

void activate_capability_tools(std::string_view run_id, std::span<const std::string> capability_ids) {
  if (capability_ids.empty()) return;
  tecd::with_run(run_id, [&](tecd::RunExposure& run) {
    bool added = false;
    for (const ToolCatalogueEntry& entry : run.catalogue) {
      if (!entry.deferrable) continue;
      const bool declares = std::any_of(entry.capability_ids.begin(), entry.capability_ids.end(), [&](const auto& id) {
        return std::find(capability_ids.begin(), capability_ids.end(), id) != capability_ids.end();
      });
      if (declares) added = run.activated.insert(entry.name).second || added;
    }
    return added;
  });
}

void record_tool_activation(std::string_view run_id, std::span<const std::string> names, std::string_view marker) {
  if (names.empty()) return;
  tecd::with_run(run_id, [&](tecd::RunExposure& run) {
    bool changed = false;
    for (const std::string& name : names) {
      changed = run.activated.insert(name).second || changed;
      if (util::is_blank(marker)) continue;
      std::string& kept = run.markers[name];
      changed = changed || kept != marker;
      kept = std::string(marker);
    }
    return changed;
  });
}

void clear_tool_exposure_state(std::string_view run_id) {
  tecd::with_run(run_id, [](tecd::RunExposure& run) {
    const bool changed = !run.activated.empty() || !run.markers.empty();
    run.activated.clear();
    run.markers.clear();
    return changed;
  });
}

void forget_tool_exposure_run(std::string_view run_id) {
  tecd::State& s = tecd::state();
  std::lock_guard lock(s.mutex);
  if (const auto found = s.runs.find(run_id); found != s.runs.end()) s.runs.erase(found);
}

}  // namespace hadrel::agent_core
