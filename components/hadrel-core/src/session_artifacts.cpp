#include <hadrel_core/session_artifacts.hpp>

#include <hadrel_core/core_state.hpp>
#include <hadrel_db/db_value.hpp>
#include <hadrel_util/clock.hpp>

namespace hadrel::core {

namespace session_artifacts_detail {

db::DbValue text(std::string_view value) { return db::DbValue::text(std::string(value)); }

}  // namespace session_artifacts_detail

db::DbStatus record_session_artifact(const CoreState& state, std::string_view session_id, std::string_view run_id,
                                     std::string_view path) {
  using session_artifacts_detail::text;
  CoreDbLock conn = core_db_lock(state);
  auto done = conn->execute_cached(
      "INSERT INTO session_artifacts (session_id, path_normalized, created_by_run, created_at) VALUES (?, ?, ?, ?) "
      "ON CONFLICT(session_id, path_normalized) DO UPDATE SET created_by_run = excluded.created_by_run",
      {text(session_id), text(path), text(run_id), db::DbValue::integer(util::now_unix_ms())});
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

db::DbResult<std::vector<std::string>> load_session_artifacts(const CoreState& state, std::string_view session_id) {
  CoreDbLock conn = core_db_lock(state);
  auto rows = conn->query_rows(
      "SELECT path_normalized FROM session_artifacts WHERE session_id = ? ORDER BY created_at ASC, rowid ASC",
      {session_artifacts_detail::text(session_id)});
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<std::string> paths;
  for (const auto& row : *rows) {
    auto path = row.get_string(0);
    if (!path) return std::unexpected(std::move(path.error()));
    paths.push_back(std::move(*path));
  }
  return paths;
}

db::DbResult<bool> session_artifact_exists(const CoreState& state, std::string_view session_id, std::string_view path) {
  using session_artifacts_detail::text;
  CoreDbLock conn = core_db_lock(state);
  auto row = conn->query_row("SELECT COUNT(*) FROM session_artifacts WHERE session_id = ? AND path_normalized = ?",
                             {text(session_id), text(path)});
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return false;
  auto count = (*row)->get_i64(0);
  if (!count) return std::unexpected(std::move(count.error()));
  return *count > 0;
}

}  // namespace hadrel::core
