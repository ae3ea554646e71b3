// How much of the durable run machinery a run uses: the five orchestration
// profiles, their eight feature switches and the reading of the
// `system.orchestrationProfile` setting. Pure functions; thread-safe.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace hadrel::orchestration {

enum class OrchestrationProfile { legacy, ledger_shadow, managed_plan_beta, durable_flow_beta, dag_canary };

struct RunFeatures {
  bool run_ledger = false;
  bool event_journal = false;
  bool session_lane = false;
  bool persistent_plan = false;
  bool durable_subagent = false;
  bool durable_wait = false;
  bool step_executor = false;
  bool dag_scheduler = false;

  // The run row and its journal are written only with both switches on.
  bool ledger_on() const noexcept { return run_ledger && event_journal; }
  bool operator==(const RunFeatures&) const = default;
};

struct ProfileResolution {
  std::string setting;  // the setting's text as given
  OrchestrationProfile profile = OrchestrationProfile::legacy;
  RunFeatures features;
  std::optional<std::string> warning;
};

// "legacy", "ledger-shadow", "managed-plan-beta", "durable-flow-beta", "dag-canary".
std::string_view profile_name(OrchestrationProfile profile) noexcept;
RunFeatures profile_features(OrchestrationProfile profile) noexcept;

// Trimmed and compared case-sensitively with the accepted spellings; anything
// else falls back to legacy with a warning. Never fails.
ProfileResolution resolve_orchestration_profile(std::string_view setting);

// As above; a warning is also written to standard error as "[tolvane] <label>: <warning>".
ProfileResolution resolve_orchestration_profile_logged(std::string_view label, std::string_view setting);

// The capability snapshot: the eight switches as members in their fixed order.
nlohmann::ordered_json run_features_json(const RunFeatures& features);

}  // namespace hadrel::orchestration
