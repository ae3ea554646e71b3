// The JSON form of a run's plan document (types::PlanSpecV2), its steps and
// acceptance checks: the tolerant reader (object or array form, undeclared
// keys skipped, repeated keys refused, older steps named through `step`) and
// the canonical compact writer, whose output is byte-stable for an unchanged
// plan (stored texts are compared byte for byte). The validity rules are
// types::validate_plan_spec. Pure functions; thread-safe.
#pragma once

#include <hadrel_repos/json_document_reader.hpp>
#include <hadrel_types/plan_checks.hpp>

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace hadrel::repos {

// A stored or submitted plan text; the whole read fails on malformed JSON, a
// wrong type, a repeated key, an unknown word or a number out of range.
JsonReadResult<types::PlanSpecV2> plan_spec_from_json(std::string_view text);
JsonReadResult<types::PlanSpecV2> plan_spec_from_json_value(const nlohmann::json& value);

// One step or acceptance check given on its own (planning tool arguments),
// read by the same rules as inside a plan.
JsonReadResult<types::PlanStepV2> plan_step_from_json_value(const nlohmann::json& value);
JsonReadResult<types::PlanAcceptanceV2> plan_acceptance_from_json_value(const nlohmann::json& value);
// A step status word ("inProgress" or "in_progress" for in progress).
JsonReadResult<types::PlanStepStatus> plan_step_status_from_json_value(const nlohmann::json& value);

// Canonical form: compact, keys in declared order; runId, parentPlanId,
// changeReason, a step's detail and an acceptance item's target and expected
// left out when absent; every other key always written.
std::string plan_spec_to_json(const types::PlanSpecV2& plan);
nlohmann::ordered_json plan_spec_to_json_value(const types::PlanSpecV2& plan);
nlohmann::ordered_json plan_step_to_json_value(const types::PlanStepV2& step);

}  // namespace hadrel::repos
