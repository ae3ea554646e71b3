#include <hadrel_repos/plan_spec_document.hpp>
#include <hadrel_repos/plan_spec_written_form.hpp>

namespace hadrel::repos {

nlohmann::ordered_json serialize_string_list(const std::vector<std::string>& list) {
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  for (const auto& text : list) array.push_back(text);
  return array;
}

nlohmann::ordered_json serialize_plan_spec_v2(const types::PlanSpecV2& plan) { return plan_spec_to_json_value(plan); }

void serialize_plan_steps_member(nlohmann::ordered_json& object, const std::vector<types::PlanStepV2>& steps) {
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  for (const auto& step : steps) array.push_back(plan_step_to_json_value(step));
  object["steps"] = std::move(array);
}

void serialize_plan_acceptance_member(nlohmann::ordered_json& object,
                                      const std::vector<types::PlanAcceptanceV2>& checks) {
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  for (const auto& check : checks) {
    nlohmann::ordered_json item = nlohmann::ordered_json::object();
    item["kind"] = check.kind;
    if (check.target) item["target"] = *check.target;
    if (check.expected) item["expected"] = *check.expected;
    item["required"] = check.required;
    array.push_back(std::move(item));
  }
  object["acceptance"] = std::move(array);
}

void serialize_plan_step_status_member(nlohmann::ordered_json& object, types::PlanStepStatus status) {
  object["status"] = plan_step_status_word(status);
}

nlohmann::ordered_json plan_step_status_word(types::PlanStepStatus status) {
  return std::string(types::word_of(status));
}

nlohmann::ordered_json plan_depth_word(types::PlanningDepth depth) { return std::string(types::word_of(depth)); }

nlohmann::ordered_json plan_policy_word(types::PlanningPolicy policy) { return std::string(types::word_of(policy)); }

}  // namespace hadrel::repos
