// The run's planning capability: the planning providers of its policy (the
// product contract with its prompt section and `update_plan`, and the empty
// provider), the registry that checks them, the planning state built from
// them, and the restore of the run's stored plan, whose problems become
// planning notices instead of failures. Plain values; no step suspends.
#pragma once

#include <hadrel_lib/agent/setup/loop_exit.hpp>
#include <hadrel_repos/run_plans.hpp>
#include <hadrel_types/shared_enums.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hadrel::db {
class DbConnection;
}

namespace hadrel::app::agent_setup {

inline constexpr std::string_view kPlanningBuildPrefix = "构建规划能力失败: ";
inline constexpr std::string_view kPlanningBundleName = "planning.default-contract";
inline constexpr std::string_view kUpdatePlanDescription =
    "Maintain the run-local structured plan and its durable revision.";

struct PlanningSection {
  std::string name;
  std::string text;
};

struct PlanningToolContribution {
  std::string name;
  std::string description;
};

struct PlanningProvider {
  std::string name;
  types::PlanningPolicy policy = types::PlanningPolicy::auto_;
  std::vector<PlanningSection> sections;
  std::vector<PlanningToolContribution> tools;
};

struct PlanningNotice {
  std::string code;
  std::string message;
  bool operator==(const PlanningNotice&) const = default;
};

struct PlanningState {
  types::PlanningPolicy policy = types::PlanningPolicy::auto_;
  std::vector<PlanningSection> bundles;  // the request bundles, in provider order
  std::vector<std::string> tools;        // contributed tool names
  std::optional<repos::RunPlanRecord> plan;  // the restored plan
  std::vector<PlanningNotice> notices;
};

// Refuses empty sections and descriptions and repeats; keeps providers in order.
class PlanningRegistry {
 public:
  std::expected<void, std::string> add(PlanningProvider provider);
  PlanningState build(types::PlanningPolicy policy) const;

 private:
  std::vector<PlanningProvider> providers_;
};

// The prompt section of a policy; none for never.
std::optional<std::string> planning_section_text(types::PlanningPolicy policy);
// "planning.product" and "planning.none" for the policy.
std::vector<PlanningProvider> planning_providers(types::PlanningPolicy policy);

// Builds the run's planning state and restores its stored plan; the failing
// exit when the capability cannot be built.
std::expected<PlanningState, LoopExit> set_up_planning(db::DbConnection& conn, std::string_view run_id,
                                                       std::string_view session_id, types::PlanningPolicy policy);

}  // namespace hadrel::app::agent_setup
