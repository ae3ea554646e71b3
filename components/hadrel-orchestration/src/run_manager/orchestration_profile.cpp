#include <hadrel_orchestration/run_manager/orchestration_profile.hpp>

#include <hadrel_util/stderr_line.hpp>
#include <hadrel_util/text.hpp>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

namespace hadrel::orchestration {

std::string_view profile_name(OrchestrationProfile profile) noexcept {
  switch (profile) {
    case OrchestrationProfile::legacy:
      return "legacy";
    case OrchestrationProfile::ledger_shadow:
      return "ledger-shadow";
    case OrchestrationProfile::managed_plan_beta:
      return "managed-plan-beta";
    case OrchestrationProfile::durable_flow_beta:
      return "durable-flow-beta";
    case OrchestrationProfile::dag_canary:
      return "dag-canary";
  }
  return "legacy";
}

RunFeatures profile_features(OrchestrationProfile profile) noexcept {
  // Each profile switches on a longer prefix of the eight switches.
  const int on = [profile] {
    switch (profile) {
      case OrchestrationProfile::legacy:
        return 0;
      case OrchestrationProfile::ledger_shadow:
        return 2;
      case OrchestrationProfile::managed_plan_beta:
        return 4;
      case OrchestrationProfile::durable_flow_beta:
        return 7;
      case OrchestrationProfile::dag_canary:
        return 8;
    }
    return 0;
  }();
  RunFeatures f;
  bool* const switches[] = {&f.run_ledger,       &f.event_journal, &f.session_lane,  &f.persistent_plan,
                            &f.durable_subagent, &f.durable_wait,  &f.step_executor, &f.dag_scheduler};
  for (int i = 0; i < on; ++i) *switches[i] = true;
  return f;
}

ProfileResolution resolve_orchestration_profile(std::string_view setting) {
  ProfileResolution r;
  r.setting = std::string(setting);
  const std::string_view trimmed = util::trim_unicode(setting);
  if (trimmed == "legacy") {
    r.profile = OrchestrationProfile::legacy;
  } else if (trimmed == "ledger-shadow") {
    r.profile = OrchestrationProfile::ledger_shadow;
  } else if (trimmed == "managed-plan" || trimmed == "managed-plan-beta") {
    r.profile = OrchestrationProfile::managed_plan_beta;
  } else if (trimmed == "durable-flow" || trimmed == "durable-flow-beta") {
    r.profile = OrchestrationProfile::durable_flow_beta;
  } else if (trimmed == "dag-canary") {
    r.profile = OrchestrationProfile::dag_canary;
  } else if (trimmed.empty()) {
    r.warning = "system.orchestrationProfile 为空，已回退到 legacy";
  } else {
    r.warning = fmt::format("system.orchestrationProfile={} 不受支持，已回退到 legacy", trimmed);
  }
  r.features = profile_features(r.profile);
  return r;
}

ProfileResolution resolve_orchestration_profile_logged(std::string_view label, std::string_view setting) {
  ProfileResolution r = resolve_orchestration_profile(setting);
  if (r.warning) util::write_stderr_line(fmt::format("[tolvane] {}: {}", label, *r.warning));
  return r;
}

nlohmann::ordered_json run_features_json(const RunFeatures& f) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["runLedger"] = f.run_ledger;
  j["eventJournal"] = f.event_journal;
  j["sessionLane"] = f.session_lane;
  j["persistentPlan"] = f.persistent_plan;
  j["durableSubagent"] = f.durable_subagent;
  j["durableWait"] = f.durable_wait;
  j["stepExecutor"] = f.step_executor;
  j["dagScheduler"] = f.dag_scheduler;
  return j;
}

}  // namespace hadrel::orchestration
