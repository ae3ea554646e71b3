#include <hadrel_core/session_delete.hpp>

#include <array>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include <hadrel_core/session_dirs.hpp>
#include <hadrel_core/session_op_guard.hpp>
#include <hadrel_core/session_tool_output_state.hpp>
#include <hadrel_db/transaction.hpp>
#include <hadrel_repos/artifact_snapshot_files.hpp>
#include <hadrel_repos/sessions.hpp>
#include <hadrel_repos/sessions_repo.hpp>
#include <hadrel_util/host_paths.hpp>
#include <hadrel_util/jail_dir.hpp>
#include <hadrel_util/stderr_line.hpp>

namespace hadrel::core {

namespace session_delete_detail {

namespace fs = std::filesystem;

constexpr std::string_view kDeleteLabel = "删除";

constexpr std::string_view kSessionArtifactPathsSql =
    "SELECT path FROM artifacts WHERE session_id IN (?) "
    "UNION SELECT snapshot_path AS path FROM artifact_versions WHERE session_id IN (?)";
constexpr std::string_view kDeleteSessionSql = "DELETE FROM sessions WHERE id IN (?)";
constexpr std::string_view kReferencedPathsSql =
    "SELECT path FROM artifacts UNION SELECT snapshot_path FROM artifact_versions";

struct RemovalSlots {
  std::mutex mutex;
  std::array<SessionRemovalHook, 2> hooks{};  // GUARDED_BY(mutex)
};

RemovalSlots& removal_slots() {
  static RemovalSlots slots;
  return slots;
}

std::array<SessionRemovalHook, 2> installed_removal_hooks() {
  auto& slots = removal_slots();
  std::lock_guard lock(slots.mutex);
  return slots.hooks;
}

db::DbResult<std::vector<std::string>> collect_paths(db::DbConnection& conn, std::string_view sql,
                                                     db::DbParams params) {
  auto rows = conn.query_rows(sql, std::move(params));
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<std::string> paths;
  paths.reserve(rows->size());
  for (const auto& row : *rows) {
    auto path = row.get_opt_string(0);
    if (!path) return std::unexpected(std::move(path.error()));
    if (*path) paths.push_back(std::move(**path));
  }
  return paths;
}

struct DeletedRows {
  std::vector<std::string> session_paths;     // artifact files the session named
  std::vector<std::string> referenced_paths;  // files other sessions still name
};

// One transaction: what the session named, the row (cascading to its
// dependants), and what every remaining session still names.
db::DbResult<DeletedRows> delete_session_rows(db::DbConnection& conn, std::string_view session_id) {
  auto transaction = db::DbTransaction::begin(conn);
  if (!transaction) return std::unexpected(std::move(transaction.error()));
  const auto id = [&] { return db::DbValue::text(std::string(session_id)); };
  DeletedRows out;
  auto session_paths = collect_paths(conn, kSessionArtifactPathsSql, {id(), id()});
  if (!session_paths) return std::unexpected(std::move(session_paths.error()));
  out.session_paths = std::move(*session_paths);
  if (auto deleted = conn.execute_params(kDeleteSessionSql, {id()}); !deleted)
    return std::unexpected(std::move(deleted.error()));
  auto referenced = collect_paths(conn, kReferencedPathsSql, {});
  if (!referenced) return std::unexpected(std::move(referenced.error()));
  out.referenced_paths = std::move(*referenced);
  if (auto committed = transaction->commit(); !committed) return std::unexpected(std::move(committed.error()));
  return out;
}

bool is_missing(const std::error_code& error) {
  return error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory;
}

// Removes the files the deleted session named that lie inside the artifacts
// directory and that no remaining session names. Any doubt keeps the file.
void remove_unreferenced_artifacts(const fs::path& artifacts_dir, const DeletedRows& rows) {
  std::error_code error;
  const fs::path root = fs::canonical(artifacts_dir, error);
  if (error) return;
  std::set<fs::path> kept;
  for (const auto& text : rows.referenced_paths) {
    if (text.empty()) continue;
    fs::path resolved = fs::canonical(text, error);
    if (error) {
      if (is_missing(error)) continue;
      return;  // cannot tell what is still in use: remove nothing
    }
    if (repos::path_has_prefix(resolved, root)) kept.insert(std::move(resolved));
  }
  for (const auto& text : rows.session_paths) {
    if (text.empty()) continue;
    const fs::path resolved = fs::canonical(text, error);
    if (error || !repos::path_has_prefix(resolved, root) || kept.contains(resolved)) continue;
    fs::remove(resolved, error);  // a file that stays is not a failure
  }
}

}  // namespace session_delete_detail

bool install_session_removal_hook(SessionRemovalSlot slot, SessionRemovalHook hook) {
  auto& slots = session_delete_detail::removal_slots();
  std::lock_guard lock(slots.mutex);
  auto& entry = slots.hooks[slot == SessionRemovalSlot::created_files ? 0 : 1];
  if (entry != nullptr) return false;
  entry = hook;
  return true;
}

util::IoResult<void> remove_session_directory(const std::filesystem::path& memory_dir, std::string_view session_id) {
  if (auto valid = repos::validate_session_id(session_id); !valid)
    return std::unexpected(util::IoError::make(util::IoErrorKind::InvalidInput, valid.error().text()));
  auto root = open_sessions_root(memory_dir);
  if (!root) return std::unexpected(std::move(root.error()));
  if (!*root) return {};
  // Opening the session's directory refuses one that is a link or no directory.
  auto dir = open_session_dir(**root, session_id);
  if (!dir) return std::unexpected(std::move(dir.error()));
  if (!*dir) return {};
  return util::jail_remove_tree(**root, session_id);
}

std::expected<void, std::string> delete_session(const CoreState& state, std::string_view session_id) {
  namespace d = session_delete_detail;
  if (auto valid = repos::validate_session_id(session_id); !valid) return std::unexpected(valid.error().text());
  auto exclusive_key = acquire_session_exclusive_guard(state, session_id, d::kDeleteLabel);
  if (!exclusive_key) return std::unexpected(std::move(exclusive_key.error()));
  const ExclusiveSessionGuard exclusive(std::move(*exclusive_key));
  const auto compaction = acquire_session_op_guard(state.paths.memory_dir, session_id);
  if (!compaction) return std::unexpected(session_compacting_text(d::kDeleteLabel));

  auto found = core_find_session(state, session_id);
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return {};

  for (const auto hook : session_delete_hooks()) hook(session_id);
  for (const auto hook : session_delete_state_hooks()) hook(state, session_id);

  {
    auto lock = core_db_lock(state);
    if (auto valid = repos::validate_session_id(session_id); !valid) return std::unexpected(valid.error().text());
    auto still_there = repos::get_session(lock.connection(), session_id);
    if (!still_there) return std::unexpected(still_there.error().text());
    if (*still_there) {
      auto rows = d::delete_session_rows(lock.connection(), session_id);
      if (!rows) return std::unexpected(rows.error().text());
      // File removals stay under the lock so no new artifact row can name a
      // file between the reference check and its removal.
      d::remove_unreferenced_artifacts(state.paths.artifacts_dir, *rows);
      for (const auto hook : d::installed_removal_hooks()) {
        if (hook != nullptr) hook(session_id);
      }
    }
  }

  bump_session_invalidation_counter(session_id);
  if (auto removed = remove_session_directory(state.paths.memory_dir, session_id); !removed)
    util::write_stderr_line(fmt::format("[delete_session] 删除记忆目录失败（忽略）: {}", removed.error().text()));
  return {};
}

}  // namespace hadrel::core
