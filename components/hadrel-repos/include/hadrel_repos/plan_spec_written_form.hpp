// The written JSON form of a stored plan as it leaves the core (run events,
// the plan handed on by the run loop, plan tool results), the member writers
// its callers compose it from, the words of its enumerations as JSON strings,
// and the text-list converter every written document form shares.
// Pure functions; thread-safe.
#pragma once

#include <hadrel_types/plan_checks.hpp>
#include <hadrel_types/shared_enums.hpp>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace hadrel::repos {

// A JSON array of the texts in stored order.
nlohmann::ordered_json serialize_string_list(const std::vector<std::string>& list);

// schemaVersion, planId, runId?, parentPlanId?, version, policy, depth, goal,
// constraints, assumptions, unknowns, steps, risks, changeReason? (the marked
// keys only when set; every list always, also when empty).
nlohmann::ordered_json serialize_plan_spec_v2(const types::PlanSpecV2& plan);

// Append `steps`, `acceptance` and `status` to `object`.
void serialize_plan_steps_member(nlohmann::ordered_json& object, const std::vector<types::PlanStepV2>& steps);
void serialize_plan_acceptance_member(nlohmann::ordered_json& object,
                                      const std::vector<types::PlanAcceptanceV2>& checks);
void serialize_plan_step_status_member(nlohmann::ordered_json& object, types::PlanStepStatus status);

// The words as JSON strings ("inProgress" is camel case).
nlohmann::ordered_json plan_step_status_word(types::PlanStepStatus status);
nlohmann::ordered_json plan_depth_word(types::PlanningDepth depth);
nlohmann::ordered_json plan_policy_word(types::PlanningPolicy policy);

}  // namespace hadrel::repos
