#include <hadrel_repos/run_plans_repo.hpp>

#include <hadrel_db/transaction.hpp>
#include <hadrel_repos/plan_spec_document.hpp>
#include <hadrel_repos/run_journal.hpp>
#include <hadrel_repos/run_row_records.hpp>
#include <hadrel_util/clock.hpp>
#include <hadrel_util/text.hpp>

#include <fmt/format.h>

#include "repo_support.hpp"

namespace hadrel::repos {

namespace run_plans_repo_detail {

const std::string& select_plan_by_run_sql() {
  static const std::string sql = fmt::format("SELECT {} FROM run_plans WHERE run_id = ?", kRunPlanColumns);
  return sql;
}

// The update applies only to the same plan, and only as a revision (higher
// version, not from settled, into ready or executing) or as the same plan text
// moving forward (or staying) in its life cycle. Racing writers are kept apart
// by this condition: the loser changes no row.
constexpr std::string_view kUpsertSql =
    "INSERT INTO run_plans (plan_id, run_id, session_id, generation, parent_plan_id, version, policy, depth, state, "
    "last_replan_reason, spec_json, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
    "ON CONFLICT(run_id) DO UPDATE SET session_id = excluded.session_id, generation = excluded.generation, "
    "parent_plan_id = excluded.parent_plan_id, version = excluded.version, policy = excluded.policy, "
    "depth = excluded.depth, state = excluded.state, last_replan_reason = excluded.last_replan_reason, "
    "spec_json = excluded.spec_json, updated_at = excluded.updated_at "
    "WHERE run_plans.plan_id = excluded.plan_id AND ( "
    "(excluded.version > run_plans.version AND run_plans.state <> 'settled' AND excluded.state IN ('ready', "
    "'executing')) OR "
    "(excluded.version = run_plans.version AND excluded.parent_plan_id IS run_plans.parent_plan_id AND "
    "excluded.policy = run_plans.policy AND excluded.depth = run_plans.depth AND "
    "excluded.spec_json = run_plans.spec_json AND ( excluded.state = run_plans.state OR "
    "(run_plans.state = 'ready' AND excluded.state IN ('executing', 'settled')) OR "
    "(run_plans.state = 'executing' AND excluded.state IN ('replanning', 'settled')) ) ) )";

db::DbError rule(std::string_view message) { return db::DbError::invalid_parameter(std::string(message)); }

bool is_active_state(types::PlanningState state) {
  using types::PlanningState;
  return state == PlanningState::ready || state == PlanningState::executing || state == PlanningState::replanning ||
         state == PlanningState::settled;
}

// Checks that need no database (steps before the first read).
db::DbStatus check_write_shape(const RunPlanWrite& write) {
  if (util::is_blank(write.run_id)) return std::unexpected(rule("run_id must not be empty"));
  if (util::is_blank(write.session_id)) return std::unexpected(rule("session_id must not be empty"));
  if (auto valid = types::validate_plan_spec(write.spec); !valid) return std::unexpected(rule(valid.error()));
  if (!is_active_state(write.state)) return std::unexpected(rule("an active plan cannot use a pre-plan/bypass state"));
  if (write.state == types::PlanningState::replanning &&
      (!write.last_replan_reason || util::is_blank(*write.last_replan_reason))) {
    return std::unexpected(rule("replanning state requires last_replan_reason"));
  }
  // The stored row is read back only when its plan names the run, so a plan
  // without runId is refused here rather than stored unreadable.
  if (!write.spec.run_id) return std::unexpected(rule("PlanSpecV2.run_id is required"));
  if (*write.spec.run_id != write.run_id) {
    return std::unexpected(rule("PlanSpecV2.run_id does not match RunPlanWrite.run_id"));
  }
  return {};
}

db::DbStatus check_run(db::DbConnection& conn, const RunPlanWrite& write) {
  auto identity = get_agent_run_identity(conn, write.run_id);
  if (!identity) {
    if (identity.error().kind() == db::DbErrorKind::NotFound) return std::unexpected(rule("agent run does not exist"));
    return std::unexpected(std::move(identity.error()));
  }
  if (identity->session_id != write.session_id) return std::unexpected(rule("run_id does not belong to session_id"));
  if (identity->generation != write.generation) return std::unexpected(rule("stale run generation"));
  return {};
}

db::DbStatus check_parent(db::DbConnection& conn, const RunPlanWrite& write) {
  if (!write.spec.parent_plan_id) return {};
  auto session = get_run_plan_session(conn, *write.spec.parent_plan_id);
  if (!session) {
    if (session.error().kind() != db::DbErrorKind::NotFound) return std::unexpected(std::move(session.error()));
  } else if (*session == write.session_id) {
    return {};
  }
  return std::unexpected(rule("parent plan must exist in the same session"));
}

db::DbStatus check_head(db::DbConnection& conn, const RunPlanWrite& write) {
  auto head = get_run_plan_head(conn, write.run_id);
  if (!head) {
    if (head.error().kind() == db::DbErrorKind::NotFound) return {};  // the run's first plan
    return std::unexpected(std::move(head.error()));
  }
  if (head->plan_id != write.spec.plan_id) return std::unexpected(rule("a revision must retain the active plan_id"));
  if (head->version < static_cast<std::int64_t>(write.spec.version)) {
    if (head->state == types::word_of(types::PlanningState::settled)) {
      return std::unexpected(rule("a settled plan cannot be reopened by a revision"));
    }
    if (!write.spec.change_reason || util::is_blank(*write.spec.change_reason)) {
      return std::unexpected(rule("a revised plan requires change_reason"));
    }
  }
  // An equal or higher stored version is left to the upsert's condition.
  return {};
}

db::DbResult<RunEventRecord> write_in_transaction(db::DbConnection& conn, const RunPlanWrite& write,
                                                  std::string_view event_type, nlohmann::json payload) {
  HADREL_REPOS_CHECK(check_write_shape(write));
  HADREL_REPOS_CHECK(check_run(conn, write));
  HADREL_REPOS_CHECK(check_parent(conn, write));
  HADREL_REPOS_CHECK(check_head(conn, write));
  const std::string spec_json = plan_spec_to_json(write.spec);
  const std::int64_t now = util::now_unix_ms();
  const types::PlanSpecV2& spec = write.spec;
  HADREL_REPOS_TRY(changed, conn.execute_cached_with(
                                kUpsertSql, spec.plan_id, write.run_id, write.session_id, write.generation,
                                spec.parent_plan_id, static_cast<std::int64_t>(spec.version),
                                types::word_of(spec.policy), types::word_of(spec.depth), types::word_of(write.state),
                                write.last_replan_reason, spec_json, now, now));
  if (changed == 0) {
    return std::unexpected(rule("plan snapshot conflict: stale/changed version, plan identity, or state regression"));
  }
  return append_custom_run_event(conn, write.run_id, write.session_id, event_type, std::move(payload));
}

}  // namespace run_plans_repo_detail

db::DbResult<std::optional<RunPlanRecord>> get_run_plan(db::DbConnection& conn, std::string_view run_id) {
  auto plan =
      decode_run_plan_row(conn, run_plans_repo_detail::select_plan_by_run_sql(), db::DbValue::text(std::string(run_id)));
  return not_found_as_absent(std::move(plan));
}

db::DbResult<RunPlanHead> get_run_plan_head(db::DbConnection& conn, std::string_view run_id) {
  HADREL_REPOS_TRY(params, db::db_params(run_id));
  HADREL_REPOS_TRY(row, conn.query_row_cached("SELECT plan_id, version, state FROM run_plans WHERE run_id = ?",
                                              std::move(params)));
  if (!row) return std::unexpected(db::DbError::not_found());
  HADREL_REPOS_TRY(plan_id, row->get_string(0));
  HADREL_REPOS_TRY(version, row->get_i64(1));
  HADREL_REPOS_TRY(state, row->get_string(2));
  return RunPlanHead{std::move(plan_id), version, std::move(state)};
}

db::DbResult<RunEventRecord> upsert_run_plan(db::DbConnection& conn, RunPlanWrite write, std::string_view event_type,
                                             nlohmann::json payload) {
  HADREL_REPOS_CHECK(conn.execute("BEGIN"));
  auto event = run_plans_repo_detail::write_in_transaction(conn, write, event_type, std::move(payload));
  if (!event) {
    db::db_rollback(conn);
    return event;
  }
  // A failed commit has been rolled back by the database layer.
  HADREL_REPOS_CHECK(db::db_commit(conn));
  return event;
}

}  // namespace hadrel::repos
