#include <hadrel_repos/run_plans.hpp>

#include <hadrel_repos/plan_spec_document.hpp>

#include <limits>

#include "repo_support.hpp"

namespace hadrel::repos {

namespace run_plans_detail {

db::DbError plan_row_error(std::string text) { return db::DbError::invalid_parameter(std::move(text)); }

}  // namespace run_plans_detail

db::DbResult<std::string> get_run_plan_session(db::DbConnection& conn, std::string_view plan_id) {
  HADREL_REPOS_TRY(params, db::db_params(plan_id));
  HADREL_REPOS_TRY(row, conn.query_row_cached("SELECT session_id FROM run_plans WHERE plan_id = ?", std::move(params)));
  if (!row) return std::unexpected(db::DbError::not_found());
  return row->get_string(0);
}

db::DbResult<RunPlanRecord> decode_run_plan_row(db::DbConnection& conn, std::string_view select_sql,
                                                db::DbValue param) {
  using run_plans_detail::plan_row_error;
  db::DbParams params;
  params.push_back(std::move(param));
  HADREL_REPOS_TRY(statement, conn.prepare_cached(select_sql));
  HADREL_REPOS_CHECK(statement->query(std::move(params)));
  HADREL_REPOS_TRY(found, statement->next_row());
  if (!found) return std::unexpected(db::DbError::not_found());
  const db::DbRow& row = *found;

  HADREL_REPOS_TRY(generation, row.get_i64(3));
  HADREL_REPOS_TRY(version, row.get_i64(5));
  if (version < 0 || version > static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max())) {
    return std::unexpected(plan_row_error("invalid persisted plan version"));
  }
  HADREL_REPOS_TRY(policy_word, row.get_string(6));
  HADREL_REPOS_TRY(depth_word, row.get_string(7));
  HADREL_REPOS_TRY(state_word, row.get_string(8));
  HADREL_REPOS_TRY(spec_json, row.get_string(10));
  HADREL_REPOS_TRY(plan_id, row.get_string(0));
  HADREL_REPOS_TRY(run_id, row.get_string(1));
  HADREL_REPOS_TRY(parent_plan_id, row.get_opt_string(4));
  auto policy = types::parse_planning_policy(policy_word);
  if (!policy) return std::unexpected(plan_row_error(policy.error().message));
  auto depth = types::parse_planning_depth(depth_word);
  if (!depth) return std::unexpected(plan_row_error(depth.error().message));
  auto spec = plan_spec_from_json(spec_json);
  if (!spec) return std::unexpected(box_repo_error_source(spec.error()));

  // A plan without runId could belong to any run: it never matches.
  const bool matches = spec->plan_id == plan_id && spec->run_id == std::optional<std::string>(run_id) &&
                       spec->parent_plan_id == parent_plan_id &&
                       spec->version == static_cast<std::uint32_t>(version) && spec->policy == *policy &&
                       spec->depth == *depth;
  if (!matches) return std::unexpected(plan_row_error("persisted plan columns do not match spec_json"));

  HADREL_REPOS_TRY(session_id, row.get_string(2));
  auto state = types::parse_planning_state(state_word);
  if (!state) return std::unexpected(plan_row_error(state.error().message));
  HADREL_REPOS_TRY(last_replan_reason, row.get_opt_string(9));
  HADREL_REPOS_TRY(created_at, row.get_i64(11));
  HADREL_REPOS_TRY(updated_at, row.get_i64(12));

  RunPlanRecord plan;
  plan.plan_id = std::move(plan_id);
  plan.run_id = std::move(run_id);
  plan.session_id = std::move(session_id);
  plan.spec = std::move(*spec);
  plan.parent_plan_id = std::move(parent_plan_id);
  plan.last_replan_reason = std::move(last_replan_reason);
  plan.generation = generation;
  plan.created_at = created_at;
  plan.updated_at = updated_at;
  plan.version = static_cast<std::uint32_t>(version);
  plan.policy = *policy;
  plan.depth = *depth;
  plan.state = *state;
  return plan;
}

}  // namespace hadrel::repos
