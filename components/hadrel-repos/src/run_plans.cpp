#include <hadrel_repos/run_plans.hpp>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <limits>
#include <set>

#include "repo_support.hpp"

namespace hadrel::repos {

namespace run_plans_detail {

using Json = nlohmann::json;

// Thrown while decoding the document; turned into a Conversion error.
struct PlanDocumentError {
  std::string message;
};

[[noreturn]] void reject_document(std::string message) { throw PlanDocumentError{std::move(message)}; }

std::string read_text(const Json& value, std::string_view field) {
  if (!value.is_string()) reject_document(fmt::format("invalid type for {}: expected a string", field));
  return value.get<std::string>();
}

std::optional<std::string> read_optional_text(const Json& value, std::string_view field) {
  if (value.is_null()) return std::nullopt;
  return read_text(value, field);
}

std::uint32_t read_u32(const Json& value, std::string_view field) {
  if (!value.is_number_integer()) reject_document(fmt::format("invalid type for {}: expected an unsigned integer", field));
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (n <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(n);
  }
  reject_document(fmt::format("invalid value for {}: expected an unsigned 32-bit integer", field));
}

bool read_bool(const Json& value, std::string_view field) {
  if (!value.is_boolean()) reject_document(fmt::format("invalid type for {}: expected a boolean", field));
  return value.get<bool>();
}

std::vector<std::string> read_text_list(const Json& value, std::string_view field) {
  if (!value.is_array()) reject_document(fmt::format("invalid type for {}: expected a sequence", field));
  std::vector<std::string> out;
  for (const auto& item : value) out.push_back(read_text(item, field));
  return out;
}

types::PlanAcceptanceV2 read_acceptance(const Json& value) {
  if (!value.is_object()) reject_document("invalid type for acceptance: expected an object");
  types::PlanAcceptanceV2 a;
  bool has_kind = false;
  for (const auto& [key, item] : value.items()) {
    if (key == "kind") {
      a.kind = read_text(item, "kind");
      has_kind = true;
    } else if (key == "target") {
      a.target = read_optional_text(item, "target");
    } else if (key == "expected") {
      a.expected = read_optional_text(item, "expected");
    } else if (key == "required") {
      a.required = read_bool(item, "required");
    }
  }
  if (!has_kind) reject_document("missing field `kind`");
  return a;
}

types::PlanStepV2 read_step(const Json& value) {
  if (!value.is_object()) reject_document("invalid type for steps: expected an object");
  types::PlanStepV2De wire;
  for (const auto& [key, item] : value.items()) {
    if (key == "id") {
      wire.id = read_optional_text(item, "id");
    } else if (key == "title") {
      wire.title = read_optional_text(item, "title");
    } else if (key == "step") {
      wire.step = read_optional_text(item, "step");
    } else if (key == "dependsOn") {
      wire.depends_on = read_text_list(item, "dependsOn");
    } else if (key == "acceptance") {
      if (!item.is_array()) reject_document("invalid type for acceptance: expected a sequence");
      for (const auto& entry : item) wire.acceptance.push_back(read_acceptance(entry));
    }
  }
  return types::plan_step_from_wire(std::move(wire));
}

types::PlanningPolicy read_policy(const Json& value) {
  auto parsed = types::parse_planning_policy(read_text(value, "policy"));
  if (!parsed) reject_document(parsed.error().message);
  return *parsed;
}

types::PlanningDepth read_depth(const Json& value) {
  auto parsed = types::parse_planning_depth(read_text(value, "depth"));
  if (!parsed) reject_document(parsed.error().message);
  return *parsed;
}

// Field order of the document; also the element order of the array form.
constexpr std::string_view kFields[] = {"schemaVersion", "planId",    "runId",       "parentPlanId", "version",
                                        "policy",        "depth",     "goal",        "constraints",  "assumptions",
                                        "unknowns",      "steps",     "risks",       "changeReason"};

void read_field(PlanSpecV2& spec, std::string_view field, const Json& value) {
  if (field == "schemaVersion") {
    spec.schema_version = read_u32(value, field);
  } else if (field == "planId") {
    spec.plan_id = read_text(value, field);
  } else if (field == "runId") {
    spec.run_id = read_optional_text(value, field);
  } else if (field == "parentPlanId") {
    spec.parent_plan_id = read_optional_text(value, field);
  } else if (field == "version") {
    spec.version = read_u32(value, field);
  } else if (field == "policy") {
    spec.policy = read_policy(value);
  } else if (field == "depth") {
    spec.depth = read_depth(value);
  } else if (field == "goal") {
    spec.goal = read_text(value, field);
  } else if (field == "constraints") {
    spec.constraints = read_text_list(value, field);
  } else if (field == "assumptions") {
    spec.assumptions = read_text_list(value, field);
  } else if (field == "unknowns") {
    spec.unknowns = read_text_list(value, field);
  } else if (field == "steps") {
    if (!value.is_array()) reject_document("invalid type for steps: expected a sequence");
    for (const auto& step : value) spec.steps.push_back(read_step(step));
  } else if (field == "risks") {
    spec.risks = read_text_list(value, field);
  } else if (field == "changeReason") {
    spec.change_reason = read_optional_text(value, field);
  }
}

bool is_document_field(std::string_view key) {
  for (auto field : kFields) {
    if (field == key) return true;
  }
  return false;
}

db::DbError plan_row_error(std::string text) { return db::DbError::invalid_parameter(std::move(text)); }

}  // namespace run_plans_detail

db::DbResult<PlanSpecV2> parse_plan_spec_json(std::string_view text) {
  using namespace run_plans_detail;
  // Repeated keys are refused: the parser itself would keep the last one.
  std::vector<std::set<std::string>> open_objects;
  std::optional<std::string> repeated_key;
  auto watch_keys = [&](int /*depth*/, Json::parse_event_t event, Json& parsed) {
    if (event == Json::parse_event_t::object_start) {
      open_objects.emplace_back();
    } else if (event == Json::parse_event_t::object_end) {
      if (!open_objects.empty()) open_objects.pop_back();
    } else if (event == Json::parse_event_t::key && !open_objects.empty()) {
      auto key = parsed.get<std::string>();
      if (!open_objects.back().insert(key).second && !repeated_key) repeated_key = std::move(key);
    }
    return true;
  };
  try {
    const Json doc = Json::parse(text.begin(), text.end(), watch_keys);
    if (repeated_key) return std::unexpected(db::DbError::conversion(fmt::format("duplicate field `{}`", *repeated_key)));
    PlanSpecV2 spec;
    if (doc.is_object()) {
      for (const auto& [key, value] : doc.items()) {
        if (is_document_field(key)) read_field(spec, key, value);
      }
    } else if (doc.is_array()) {
      if (doc.size() > std::size(kFields)) reject_document("invalid length: too many elements for PlanSpecV2");
      for (std::size_t i = 0; i < doc.size(); ++i) read_field(spec, kFields[i], doc[i]);
    } else {
      reject_document("invalid type: expected struct PlanSpecV2");
    }
    return spec;
  } catch (const PlanDocumentError& e) {
    return std::unexpected(db::DbError::conversion(e.message));
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(db::DbError::conversion(e.what()));
  }
}

db::DbResult<std::string> lookup_run_plan_session(db::DbConnection& conn, std::string_view plan_id) {
  HADREL_REPOS_TRY(row, conn.query_row_cached("SELECT session_id FROM run_plans WHERE plan_id = ?",
                                              *db::db_params(plan_id)));
  if (!row) return std::unexpected(db::DbError::not_found());
  return row->get_string(0);
}

db::DbResult<PersistedRunPlan> read_persisted_run_plan(db::DbConnection& conn, std::string_view select_sql,
                                                       db::DbValue param) {
  using namespace run_plans_detail;
  db::DbParams params;
  params.push_back(std::move(param));
  HADREL_REPOS_TRY(row, conn.query_row(select_sql, std::move(params)));
  if (!row) return std::unexpected(db::DbError::not_found());

  PersistedRunPlan plan;
  HADREL_REPOS_TRY(generation, row->get_i64(3));
  HADREL_REPOS_TRY(version, row->get_i64(5));
  if (version < 0 || version > static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max())) {
    return std::unexpected(plan_row_error("invalid persisted plan version"));
  }
  HADREL_REPOS_TRY(policy_word, row->get_string(6));
  HADREL_REPOS_TRY(depth_word, row->get_string(7));
  HADREL_REPOS_TRY(state_word, row->get_string(8));
  HADREL_REPOS_TRY(spec_json, row->get_string(10));
  HADREL_REPOS_TRY(plan_id, row->get_string(0));
  HADREL_REPOS_TRY(run_id, row->get_string(1));
  HADREL_REPOS_TRY(parent_plan_id, row->get_opt_string(4));
  auto policy = types::parse_planning_policy(policy_word);
  if (!policy) return std::unexpected(plan_row_error(policy.error().message));
  auto depth = types::parse_planning_depth(depth_word);
  if (!depth) return std::unexpected(plan_row_error(depth.error().message));
  HADREL_REPOS_TRY(spec, parse_plan_spec_json(spec_json));

  const bool matches = spec.plan_id == plan_id && spec.run_id == std::optional<std::string>(run_id) &&
                       spec.parent_plan_id == parent_plan_id && spec.version == static_cast<std::uint32_t>(version) &&
                       spec.policy == *policy && spec.depth == *depth;
  if (!matches) return std::unexpected(plan_row_error("persisted plan columns do not match spec_json"));

  HADREL_REPOS_TRY(session_id, row->get_string(2));
  auto state = types::parse_planning_state(state_word);
  if (!state) return std::unexpected(plan_row_error(state.error().message));
  HADREL_REPOS_TRY(last_replan_reason, row->get_opt_string(9));
  HADREL_REPOS_TRY(created_at, row->get_i64(11));
  HADREL_REPOS_TRY(updated_at, row->get_i64(12));

  plan.plan_id = std::move(plan_id);
  plan.run_id = std::move(run_id);
  plan.session_id = std::move(session_id);
  plan.generation = generation;
  plan.parent_plan_id = std::move(parent_plan_id);
  plan.version = static_cast<std::uint32_t>(version);
  plan.policy = *policy;
  plan.depth = *depth;
  plan.state = *state;
  plan.last_replan_reason = std::move(last_replan_reason);
  plan.spec = std::move(spec);
  plan.created_at = created_at;
  plan.updated_at = updated_at;
  return plan;
}

}  // namespace hadrel::repos
