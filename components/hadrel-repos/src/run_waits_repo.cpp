#include <hadrel_repos/run_waits_repo.hpp>

#include <hadrel_db/transaction.hpp>
#include <hadrel_util/clock.hpp>
#include <hadrel_util/text.hpp>

#include <fmt/format.h>

#include <string>
#include <thread>

#include "repo_support.hpp"

namespace hadrel::repos {

namespace run_waits_repo_detail {

const std::string& select_by_wait_id_sql() {
  static const std::string sql = fmt::format("SELECT {} FROM run_waits WHERE wait_id = ?", RUN_WAIT_COLUMNS);
  return sql;
}

const std::string& select_by_tool_call_sql() {
  static const std::string sql =
      fmt::format("SELECT {} FROM run_waits WHERE run_id = ? AND tool_call_id = ?", RUN_WAIT_COLUMNS);
  return sql;
}

// The WHERE clause repeats the open-status and revision test of the read, so
// a change committed in between makes the update match nothing.
constexpr std::string_view kCancelSql =
    "UPDATE run_waits "
    "SET status = 'cancelled', revision = revision + 1, cancel_reason_json = ?, "
    "completed_at = ?, updated_at = ? "
    "WHERE wait_id = ? AND revision = ? AND status IN ('pending', 'resolved')";

using CancelOutcome = db::DbResult<std::optional<RunWaitRecord>>;

db::DbResult<std::optional<RunWaitRecord>> read_wait(db::DbConnection& conn, const std::string& sql,
                                                     db::DbParams params) {
  HADREL_REPOS_TRY(statement, conn.prepare_cached(sql));
  return not_found_as_absent(query_single_row(*statement, std::move(params), decode_run_wait_row));
}

// Commits and answers absent; a failed commit (already rolled back) is the error.
CancelOutcome commit_absent(db::DbConnection& conn) {
  HADREL_REPOS_CHECK(db::db_commit(conn));
  return std::optional<RunWaitRecord>{};
}

CancelOutcome rollback_with(db::DbConnection& conn, db::DbError error) {
  db::db_rollback(conn);
  return std::unexpected(std::move(error));
}

CancelOutcome cancel_attempt(db::DbConnection& conn, std::string_view wait_id, std::string_view session_id,
                             std::int64_t expected_revision, std::optional<std::string_view> cancel_reason_json) {
  HADREL_REPOS_CHECK(conn.execute("BEGIN"));
  auto read = get_run_wait(conn, wait_id);
  if (!read) return rollback_with(conn, std::move(read.error()));
  if (!*read) return commit_absent(conn);
  const RunWaitRecord& wait = **read;
  if (wait.session_id != session_id) {
    return rollback_with(conn, invalid_parameter_error("cross-session wait cancellation rejected"));
  }
  if (!run_wait_status_is_open(wait.status) || wait.revision != expected_revision) return commit_absent(conn);

  const std::int64_t now = util::now_unix_ms();
  auto changed = conn.execute_cached_with(kCancelSql, cancel_reason_json, now, now, wait_id, expected_revision);
  if (!changed) return rollback_with(conn, std::move(changed.error()));
  if (*changed != 1) return commit_absent(conn);
  // The caller gets the row as committed, not the record read before.
  auto cancelled = get_run_wait(conn, wait_id);
  if (!cancelled) return rollback_with(conn, std::move(cancelled.error()));
  HADREL_REPOS_CHECK(db::db_commit(conn));
  return cancelled;
}

void sleep_between_attempts(std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); }

}  // namespace run_waits_repo_detail

db::DbError invalid_parameter_error(std::string_view message) {
  return db::DbError::invalid_parameter(std::string(message));
}

bool is_retryable_db_error(const db::DbError& error) {
  return db::db_error_is_busy(error) ||
         util::ascii_lower(error.text()).find("database snapshot is stale") != std::string::npos;
}

db::DbResult<std::optional<RunWaitRecord>> get_run_wait(db::DbConnection& conn, std::string_view wait_id) {
  db::DbParams params;
  params.push_back(db::DbValue::text(std::string(wait_id)));
  return run_waits_repo_detail::read_wait(conn, run_waits_repo_detail::select_by_wait_id_sql(), std::move(params));
}

db::DbResult<std::optional<RunWaitRecord>> find_run_wait_for_tool_call(db::DbConnection& conn,
                                                                       std::string_view run_id,
                                                                       std::string_view tool_call_id) {
  db::DbParams params;
  params.push_back(db::DbValue::text(std::string(run_id)));
  params.push_back(db::DbValue::text(std::string(tool_call_id)));
  return run_waits_repo_detail::read_wait(conn, run_waits_repo_detail::select_by_tool_call_sql(), std::move(params));
}

db::DbResult<std::optional<RunWaitRecord>> cancel_run_wait(db::DbConnection& conn, std::string_view wait_id,
                                                           std::string_view session_id,
                                                           std::int64_t expected_revision,
                                                           std::optional<std::string_view> cancel_reason_json) {
  return cancel_run_wait(conn, wait_id, session_id, expected_revision, cancel_reason_json,
                         run_waits_repo_detail::sleep_between_attempts);
}

db::DbResult<std::optional<RunWaitRecord>> cancel_run_wait(db::DbConnection& conn, std::string_view wait_id,
                                                           std::string_view session_id,
                                                           std::int64_t expected_revision,
                                                           std::optional<std::string_view> cancel_reason_json,
                                                           const RunWaitRetryPause& pause) {
  if (session_id.empty()) return std::unexpected(invalid_parameter_error("wait cancellation session is required"));
  for (int attempt = 0;; ++attempt) {
    auto outcome =
        run_waits_repo_detail::cancel_attempt(conn, wait_id, session_id, expected_revision, cancel_reason_json);
    if (outcome || attempt + 1 >= kRunWaitCancelAttempts || !is_retryable_db_error(outcome.error())) return outcome;
    if (pause) pause(std::chrono::milliseconds(1 + 2 * attempt));
  }
}

}  // namespace hadrel::repos
