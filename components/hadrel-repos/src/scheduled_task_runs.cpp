#include <hadrel_repos/scheduled_task_runs.hpp>

#include <hadrel_repos/row_readers.hpp>
#include <hadrel_util/clock.hpp>
#include <hadrel_util/ids.hpp>

#include <utility>

#include "repo_support.hpp"

namespace hadrel::repos {

namespace scheduled_task_runs_detail {

db::DbResult<std::int64_t> read_count(db::DbConnection& conn, std::string_view sql,
                                      db::DbResult<db::DbParams> params) {
  if (!params) return std::unexpected(std::move(params.error()));
  HADREL_REPOS_TRY(row, conn.query_row_cached(sql, std::move(*params)));
  if (!row) return 0;
  return row_get_i64_by_name(*row, "n");
}

}  // namespace scheduled_task_runs_detail

db::DbResult<ScheduledTaskRunRecord> decode_scheduled_task_run_row(const db::DbRow& row) {
  HADREL_REPOS_TRY(id, row_get_string_by_name(row, "id"));
  HADREL_REPOS_TRY(task_id, row_get_string_by_name(row, "task_id"));
  HADREL_REPOS_TRY(session_id, row_get_string_by_name(row, "session_id"));
  HADREL_REPOS_TRY(run_id, row_get_string_by_name(row, "run_id"));
  HADREL_REPOS_TRY(status, row_get_string_by_name(row, "status"));
  HADREL_REPOS_TRY(started_at, row_get_i64_by_name(row, "started_at"));
  HADREL_REPOS_TRY(ended_at, row_get_opt_i64_by_name(row, "ended_at"));
  HADREL_REPOS_TRY(error_message, row_get_opt_string_by_name(row, "error_message"));
  return ScheduledTaskRunRecord{std::move(id),     std::move(task_id), std::move(session_id), std::move(run_id),
                                std::move(status), started_at,         ended_at,              std::move(error_message)};
}

db::DbResult<std::optional<ScheduledTaskRunRecord>> insert_scheduled_task_run_if_idle(
    db::DbConnection& conn, std::string_view task_id, std::string_view session_id, std::string_view run_id,
    std::int64_t cutoff_ms, std::int64_t definition_updated_at) {
  std::string id = util::generate_nanoid(util::kNanoidAlphabet, kScheduledTaskRunIdLength);
  const std::int64_t now = util::now_unix_ms();
  HADREL_REPOS_TRY(inserted,
                   conn.execute_cached_with(
                       "INSERT INTO scheduled_task_runs (id, task_id, session_id, run_id, status, started_at, "
                       "definition_updated_at) SELECT ?, ?, ?, ?, 'running', ?, ? WHERE NOT EXISTS (SELECT 1 FROM "
                       "scheduled_task_runs WHERE task_id = ? AND status = 'running' AND started_at >= ?)",
                       id, task_id, session_id, run_id, now, definition_updated_at, task_id, cutoff_ms));
  if (inserted == 0) return std::optional<ScheduledTaskRunRecord>{};
  return std::optional<ScheduledTaskRunRecord>{ScheduledTaskRunRecord{
      std::move(id), std::string(task_id), std::string(session_id), std::string(run_id), "running", now,
      std::nullopt, std::nullopt}};
}

db::DbResult<std::int64_t> count_running_task_runs_since(db::DbConnection& conn, std::string_view task_id,
                                                         std::int64_t cutoff_ms) {
  return scheduled_task_runs_detail::read_count(
      conn,
      "SELECT COUNT(*) AS n FROM scheduled_task_runs WHERE task_id = ? AND status = 'running' AND started_at >= ?",
      db::db_params(task_id, cutoff_ms));
}

db::DbResult<bool> finish_scheduled_task_run(db::DbConnection& conn, std::string_view id, std::string_view status,
                                             std::optional<std::string_view> error_message, std::int64_t ended_at) {
  HADREL_REPOS_TRY(changed, conn.execute_cached_with("UPDATE scheduled_task_runs SET status = ?, ended_at = ?, "
                                                     "error_message = ? WHERE id = ? AND status = 'running'",
                                                     status, ended_at, error_message, id));
  if (changed == 1) return true;
  HADREL_REPOS_TRY(params, db::db_params(id));
  HADREL_REPOS_TRY(row, conn.query_row_cached("SELECT status, error_message FROM scheduled_task_runs WHERE id = ?",
                                              std::move(params)));
  if (!row) return std::unexpected(db::DbError::not_found());
  HADREL_REPOS_TRY(stored_status, row_get_string_by_name(*row, "status"));
  HADREL_REPOS_TRY(stored_message, row_get_opt_string_by_name(*row, "error_message"));
  const bool same_message = stored_message.has_value() == error_message.has_value() &&
                            (!stored_message || *stored_message == *error_message);
  if (stored_status == status && same_message) return false;
  return std::unexpected(db::DbError::message("scheduled_terminal_conflict"));
}

db::DbResult<std::int64_t> count_newer_terminal_task_runs(db::DbConnection& conn, std::string_view task_id,
                                                          std::string_view id) {
  return scheduled_task_runs_detail::read_count(
      conn,
      "SELECT COUNT(*) AS n FROM scheduled_task_runs AS cur JOIN scheduled_task_runs AS r "
      "ON r.id <> cur.id AND r.started_at > cur.started_at WHERE cur.id = ? AND r.task_id = ? "
      "AND r.status IN ('success', 'error', 'aborted')",
      db::db_params(id, task_id));
}

db::DbResult<std::optional<std::int64_t>> get_task_run_definition_updated_at(db::DbConnection& conn,
                                                                             std::string_view id) {
  HADREL_REPOS_TRY(params, db::db_params(id));
  HADREL_REPOS_TRY(row, conn.query_row_cached(
                            "SELECT definition_updated_at FROM scheduled_task_runs WHERE id = ?", std::move(params)));
  if (!row) return std::unexpected(db::DbError::not_found());
  return row_get_opt_i64_by_name(*row, "definition_updated_at");
}

db::DbResult<std::optional<ScheduledTaskRunRecord>> get_scheduled_task_run(db::DbConnection& conn,
                                                                           std::string_view id) {
  return repo_support::read_single_row(conn, "SELECT * FROM scheduled_task_runs WHERE id = ?", db::db_params(id),
                                       decode_scheduled_task_run_row);
}

db::DbResult<std::vector<ScheduledTaskRunRecord>> list_recent_task_runs(db::DbConnection& conn,
                                                                        std::string_view task_id,
                                                                        std::int64_t limit) {
  return repo_support::read_row_list(
      conn, "SELECT * FROM scheduled_task_runs WHERE task_id = ? ORDER BY started_at DESC LIMIT ?",
      db::db_params(task_id, limit), decode_scheduled_task_run_row);
}

db::DbResult<std::vector<ScheduledTaskErrorRun>> list_recent_error_runs_with_budget(db::DbConnection& conn,
                                                                                    std::string_view task_id) {
  return repo_support::read_row_list(
      conn,
      "SELECT r.error_message AS error_message, (SELECT e.payload_json FROM run_events AS e WHERE e.run_id = "
      "r.run_id AND e.event_type = 'run.budget_exhausted' ORDER BY e.journal_id DESC LIMIT 1) AS budget_payload "
      "FROM scheduled_task_runs AS r WHERE r.task_id = ? AND r.status = 'error' "
      "ORDER BY r.started_at DESC, r.rowid DESC LIMIT 2",
      db::db_params(task_id), [](const db::DbRow& row) -> db::DbResult<ScheduledTaskErrorRun> {
        HADREL_REPOS_TRY(message, row_get_opt_string_by_name(row, "error_message"));
        HADREL_REPOS_TRY(payload, row_get_opt_string_by_name(row, "budget_payload"));
        return ScheduledTaskErrorRun{std::move(message), std::move(payload)};
      });
}

}  // namespace hadrel::repos
