#include <hadrel_repos/plan_spec_document.hpp>

#include <array>

#include "json_document_reading.hpp"

namespace hadrel::repos {
namespace plan_spec_document_detail {

using json_reading::FieldSpec;
using json_reading::Json;
using json_reading::WordAlias;
using ojson = nlohmann::ordered_json;

constexpr std::array<std::string_view, 3> kPolicyWords = {"auto", "always", "never"};
constexpr std::array<std::string_view, 3> kDepthWords = {"direct", "brief", "deep"};
constexpr std::array<std::string_view, 5> kEffectWords = {"pure_read", "local_idempotent", "external_idempotent",
                                                           "irreversible", "unknown"};
constexpr std::array<std::string_view, 5> kStatusWords = {"pending", "inProgress", "completed", "blocked", "skipped"};
// The older spelling of inProgress.
constexpr WordAlias kStatusAliases[] = {{"in_progress", 1}};

// Declared orders: also the element orders of the array forms.
constexpr FieldSpec kPlanFields[] = {{"schemaVersion"}, {"planId"},      {"runId"},    {"parentPlanId"},
                                     {"version"},       {"policy"},      {"depth"},    {"goal"},
                                     {"constraints"},   {"assumptions"}, {"unknowns"}, {"steps"},
                                     {"risks"},         {"changeReason"}};
constexpr FieldSpec kStepFields[] = {{"id"},           {"title"},           {"step"},    {"detail"},
                                     {"dependsOn"},    {"capabilities"},    {"expectedEffects"},
                                     {"outputs"},      {"acceptance"},      {"status"}};
constexpr FieldSpec kAcceptanceFields[] = {{"kind"}, {"target"}, {"expected"}, {"required"}};

types::PlanStepStatus read_status(const Json& value) {
  return json_reading::read_enum<types::PlanStepStatus>(value, kStatusWords, kStatusAliases);
}

types::PlanAcceptanceV2 read_acceptance(const JsonDocument& doc, const Json& value) {
  using namespace json_reading;
  types::PlanAcceptanceV2 out;
  read_struct_fields(doc, value, "PlanAcceptanceV2", kAcceptanceFields, UnknownKeys::skip,
                     [&](std::size_t field, const Json& v) {
                       switch (field) {
                         case 0: out.kind = read_string(v); break;
                         case 1: out.target = read_optional_string(v); break;
                         case 2: out.expected = read_optional_string(v); break;
                         case 3: out.required = read_bool(v); break;
                       }
                     });
  return out;
}

types::PlanStepV2 read_step(const JsonDocument& doc, const Json& value) {
  using namespace json_reading;
  types::PlanStepV2De wire;
  read_struct_fields(doc, value, "PlanStepV2De", kStepFields, UnknownKeys::skip, [&](std::size_t field, const Json& v) {
    switch (field) {
      case 0: wire.id = read_string(v); break;
      case 1: wire.title = read_optional_string(v); break;
      case 2: wire.step = read_optional_string(v); break;
      case 3: wire.detail = read_optional_string(v); break;
      case 4: wire.depends_on = read_string_list(v); break;
      case 5: wire.capabilities = read_string_list(v); break;
      case 6:
        wire.expected_effects =
            read_list(v, [](const Json& e) { return read_enum<types::EffectClass>(e, kEffectWords); });
        break;
      case 7: wire.outputs = read_string_list(v); break;
      case 8: wire.acceptance = read_list(v, [&](const Json& e) { return read_acceptance(doc, e); }); break;
      case 9: wire.status = read_status(v); break;
    }
  });
  return types::plan_step_from_wire(std::move(wire));
}

types::PlanSpecV2 read_plan(const JsonDocument& doc, const Json& value) {
  using namespace json_reading;
  types::PlanSpecV2 out;
  read_struct_fields(doc, value, "PlanSpecV2", kPlanFields, UnknownKeys::skip, [&](std::size_t field, const Json& v) {
    switch (field) {
      case 0: out.schema_version = read_u32(v); break;
      case 1: out.plan_id = read_string(v); break;
      case 2: out.run_id = read_optional_string(v); break;
      case 3: out.parent_plan_id = read_optional_string(v); break;
      case 4: out.version = read_u32(v); break;
      case 5: out.policy = read_enum<types::PlanningPolicy>(v, kPolicyWords); break;
      case 6: out.depth = read_enum<types::PlanningDepth>(v, kDepthWords); break;
      case 7: out.goal = read_string(v); break;
      case 8: out.constraints = read_string_list(v); break;
      case 9: out.assumptions = read_string_list(v); break;
      case 10: out.unknowns = read_string_list(v); break;
      case 11: out.steps = read_list(v, [&](const Json& e) { return read_step(doc, e); }); break;
      case 12: out.risks = read_string_list(v); break;
      case 13: out.change_reason = read_optional_string(v); break;
    }
  });
  return out;
}

ojson acceptance_value(const types::PlanAcceptanceV2& item) {
  ojson j = ojson::object();
  j["kind"] = item.kind;
  if (item.target) j["target"] = *item.target;
  if (item.expected) j["expected"] = *item.expected;
  j["required"] = item.required;
  return j;
}

}  // namespace plan_spec_document_detail

namespace psd = plan_spec_document_detail;

JsonReadResult<types::PlanSpecV2> plan_spec_from_json(std::string_view text) {
  return json_reading::read_text_document(text, psd::read_plan);
}

JsonReadResult<types::PlanSpecV2> plan_spec_from_json_value(const nlohmann::json& value) {
  return json_reading::read_value_document(value, psd::read_plan);
}

JsonReadResult<types::PlanStepV2> plan_step_from_json_value(const nlohmann::json& value) {
  return json_reading::read_value_document(value, psd::read_step);
}

JsonReadResult<types::PlanAcceptanceV2> plan_acceptance_from_json_value(const nlohmann::json& value) {
  return json_reading::read_value_document(value, psd::read_acceptance);
}

JsonReadResult<types::PlanStepStatus> plan_step_status_from_json_value(const nlohmann::json& value) {
  return json_reading::read_guarded([&] { return psd::read_status(value); });
}

nlohmann::ordered_json plan_step_to_json_value(const types::PlanStepV2& step) {
  psd::ojson j = psd::ojson::object();
  j["id"] = step.id;
  j["title"] = step.title;
  if (step.detail) j["detail"] = *step.detail;
  j["dependsOn"] = step.depends_on;
  j["capabilities"] = step.capabilities;
  psd::ojson effects = psd::ojson::array();
  for (auto effect : step.expected_effects) effects.push_back(types::word_of(effect));
  j["expectedEffects"] = std::move(effects);
  j["outputs"] = step.outputs;
  psd::ojson acceptance = psd::ojson::array();
  for (const auto& item : step.acceptance) acceptance.push_back(psd::acceptance_value(item));
  j["acceptance"] = std::move(acceptance);
  j["status"] = types::word_of(step.status);
  return j;
}

nlohmann::ordered_json plan_spec_to_json_value(const types::PlanSpecV2& plan) {
  psd::ojson j = psd::ojson::object();
  j["schemaVersion"] = plan.schema_version;
  j["planId"] = plan.plan_id;
  if (plan.run_id) j["runId"] = *plan.run_id;
  if (plan.parent_plan_id) j["parentPlanId"] = *plan.parent_plan_id;
  j["version"] = plan.version;
  j["policy"] = types::word_of(plan.policy);
  j["depth"] = types::word_of(plan.depth);
  j["goal"] = plan.goal;
  j["constraints"] = plan.constraints;
  j["assumptions"] = plan.assumptions;
  j["unknowns"] = plan.unknowns;
  psd::ojson steps = psd::ojson::array();
  for (const auto& step : plan.steps) steps.push_back(plan_step_to_json_value(step));
  j["steps"] = std::move(steps);
  j["risks"] = plan.risks;
  if (plan.change_reason) j["changeReason"] = *plan.change_reason;
  return j;
}

std::string plan_spec_to_json(const types::PlanSpecV2& plan) {
  return json_reading::dump_compact(plan_spec_to_json_value(plan));
}

}  // namespace hadrel::repos
