#include <hadrel_core/user_path_migration.hpp>

#include <fstream>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <hadrel_db/transaction.hpp>
#include <hadrel_repos/settings_values.hpp>
#include <hadrel_util/host_paths.hpp>
#include <hadrel_util/text.hpp>

namespace hadrel::core {

namespace user_path_migration_detail {

using util::PathRootPairs;

db::DbError migration_error(std::string text) { return db::DbError::message(std::move(text)); }

std::expected<std::optional<std::string>, std::string> optional_text(const nlohmann::json& object,
                                                                    std::string_view key) {
  const auto member = object.find(key);
  if (member == object.end() || member->is_null()) return std::nullopt;
  if (!member->is_string()) return std::unexpected(fmt::format("invalid type: {} must be a string or null", key));
  return member->get<std::string>();
}

// UPDATE table SET column = ? WHERE id = ?, for every row whose rewrite differs.
struct PathColumn {
  std::string_view table;
  std::string_view column;
};

db::DbResult<std::vector<std::pair<std::string, std::string>>> changed_paths(db::DbConnection& conn, PathColumn where,
                                                                             const PathRootPairs& pairs) {
  auto rows = conn.query_rows(
      fmt::format("SELECT id, {1} FROM {0} WHERE {1} IS NOT NULL", where.table, where.column));
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<std::pair<std::string, std::string>> changes;
  for (const db::DbRow& row : *rows) {
    auto id = row.get_string(0);
    if (!id) return std::unexpected(std::move(id.error()));
    auto value = row.get_opt_string(1);
    if (!value) return std::unexpected(std::move(value.error()));
    if (!*value || util::is_blank(**value)) continue;
    std::string rewritten = util::rewrite_path_prefixes(**value, pairs);
    if (rewritten != **value) changes.emplace_back(std::move(*id), std::move(rewritten));
  }
  return changes;
}

db::DbStatus rewrite_path_column(db::DbConnection& conn, PathColumn where, const PathRootPairs& pairs) {
  auto changes = changed_paths(conn, where, pairs);
  if (!changes) return std::unexpected(std::move(changes.error()));
  const std::string update = fmt::format("UPDATE {} SET {} = ? WHERE id = ?", where.table, where.column);
  for (const auto& [id, path] : *changes) {
    if (auto done = conn.execute_with(update, path, id); !done) return std::unexpected(std::move(done.error()));
  }
  return {};
}

// An artifact whose new path another artifact of its session already has is dropped.
db::DbStatus move_artifact_paths(db::DbConnection& conn, const PathRootPairs& pairs) {
  auto changes = changed_paths(conn, {"artifacts", "path"}, pairs);
  if (!changes) return std::unexpected(std::move(changes.error()));
  for (const auto& [id, path] : *changes) {
    auto session = conn.query_row("SELECT session_id FROM artifacts WHERE id = ?", {db::DbValue::text(id)});
    if (!session) return std::unexpected(std::move(session.error()));
    if (!*session) continue;
    auto session_id = (*session)->get_string(0);
    if (!session_id) return std::unexpected(std::move(session_id.error()));
    auto other = conn.query_row("SELECT id FROM artifacts WHERE session_id = ? AND path = ? AND id != ?",
                                {db::DbValue::text(*session_id), db::DbValue::text(path), db::DbValue::text(id)});
    if (!other) return std::unexpected(std::move(other.error()));
    auto done = *other ? conn.execute_with("DELETE FROM artifacts WHERE id = ?", id)
                       : conn.execute_with("UPDATE artifacts SET path = ? WHERE id = ?", path, id);
    if (!done) return std::unexpected(std::move(done.error()));
  }
  return {};
}

db::DbStatus rewrite_session_artifact_paths(db::DbConnection& conn, const PathRootPairs& pairs) {
  auto rows = conn.query_rows("SELECT session_id, path_normalized FROM session_artifacts");
  if (!rows) return std::unexpected(std::move(rows.error()));
  for (const db::DbRow& row : *rows) {
    auto session_id = row.get_string(0);
    auto path = row.get_string(1);
    if (!session_id) return std::unexpected(std::move(session_id.error()));
    if (!path) return std::unexpected(std::move(path.error()));
    std::string rewritten = util::rewrite_path_prefixes(*path, pairs);
    if (rewritten == *path) continue;
    auto done = conn.execute_with("UPDATE session_artifacts SET path_normalized=? WHERE session_id=? AND path_normalized=?",
                                  rewritten, *session_id, *path);
    if (!done) return std::unexpected(std::move(done.error()));
  }
  return {};
}

db::DbStatus rewrite_setting_work_dir(db::DbConnection& conn, const PathRootPairs& pairs) {
  auto value = repos::get_setting_value(conn, "workDir");
  if (!value) return std::unexpected(std::move(value.error()));
  if (!*value) return {};
  std::string rewritten = util::rewrite_path_prefixes(**value, pairs);
  if (rewritten == **value) return {};
  return repos::put_setting_value(conn, "workDir", rewritten);
}

nlohmann::json rewrite_path_array(nlohmann::json value, const PathRootPairs& pairs) {
  if (!value.is_array()) return value;
  for (auto& element : value) {
    if (element.is_string()) element = util::rewrite_path_prefixes(element.get_ref<const std::string&>(), pairs);
  }
  return value;
}

nlohmann::json rewrite_project_prefs_paths(nlohmann::json value, const PathRootPairs& pairs) {
  if (value.is_array()) {
    for (auto& element : value) element = util::rewrite_object_path_member(std::move(element), pairs);
    return value;
  }
  return util::rewrite_object_path_member(std::move(value), pairs);
}

nlohmann::json rewrite_authorized_folders(nlohmann::json value, const PathRootPairs& pairs) {
  if (!value.is_object()) return value;
  auto member = value.find("authorizedFolders");
  if (member != value.end()) *member = rewrite_path_array(std::move(*member), pairs);
  return value;
}

using JsonTransform = nlohmann::json (*)(nlohmann::json, const PathRootPairs&);

db::DbStatus rewrite_setting_json(db::DbConnection& conn, std::string_view key, JsonTransform transform,
                                  const PathRootPairs& pairs) {
  auto stored = repos::get_setting_value(conn, key);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (!*stored) return {};
  auto value = nlohmann::json::parse(**stored, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return {};
  nlohmann::json rewritten = transform(value, pairs);
  if (rewritten == value) return {};
  std::string text;
  try {
    text = rewritten.dump();
  } catch (const nlohmann::json::exception& error) {
    return std::unexpected(migration_error(fmt::format("encode {} failed: {}", key, error.what())));
  }
  return repos::put_setting_value(conn, key, text);
}

std::expected<std::string, std::error_code> read_whole_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(std::error_code(errno, std::system_category()));
  std::ostringstream content;
  content << in.rdbuf();
  if (in.bad()) return std::unexpected(std::error_code(errno, std::system_category()));
  return std::move(content).str();
}

}  // namespace user_path_migration_detail

std::expected<UserPathMigrationJournal, std::string> parse_user_path_migration_journal(std::string_view text) {
  namespace d = user_path_migration_detail;
  auto document = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (document.is_discarded()) return std::unexpected(std::string("invalid JSON"));
  if (!document.is_object()) return std::unexpected(std::string("invalid type: expected an object"));
  UserPathMigrationJournal journal;
  if (auto version = document.find("version"); version != document.end()) {
    if (!version->is_number_integer()) return std::unexpected(std::string("invalid type: version must be an integer"));
    journal.version = version->get<std::int64_t>();
  }
  struct Member {
    std::string_view key;
    std::optional<std::string> UserPathMigrationJournal::*field;
  };
  for (const Member& m : {Member{"operationId", &UserPathMigrationJournal::operation_id},
                          Member{"workspaceFrom", &UserPathMigrationJournal::workspace_from},
                          Member{"workspaceTo", &UserPathMigrationJournal::workspace_to},
                          Member{"artifactsFrom", &UserPathMigrationJournal::artifacts_from},
                          Member{"artifactsTo", &UserPathMigrationJournal::artifacts_to},
                          Member{"uploadsFrom", &UserPathMigrationJournal::uploads_from},
                          Member{"uploadsTo", &UserPathMigrationJournal::uploads_to}}) {
    auto value = d::optional_text(document, m.key);
    if (!value) return std::unexpected(std::move(value.error()));
    journal.*m.field = std::move(*value);
  }
  return journal;
}

util::PathRootPairs path_migration_pairs(const UserPathMigrationJournal& journal) {
  util::PathRootPairs pairs;
  auto add = [&](const std::optional<std::string>& from, const std::optional<std::string>& to) {
    if (!from || !to) return;
    const std::string_view f = util::trim_unicode(*from);
    const std::string_view t = util::trim_unicode(*to);
    if (!f.empty() && !t.empty() && f != t) pairs.emplace_back(std::string(f), std::string(t));
  };
  add(journal.workspace_from, journal.workspace_to);
  add(journal.artifacts_from, journal.artifacts_to);
  add(journal.uploads_from, journal.uploads_to);
  return pairs;
}

db::DbStatus precheck_artifact_path_conflicts(db::DbConnection& conn, const util::PathRootPairs& pairs) {
  auto rows = conn.query_rows("SELECT id, session_id, path FROM artifacts");
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::set<std::pair<std::string, std::string>> seen;
  for (const db::DbRow& row : *rows) {
    auto session_id = row.get_string(1);
    auto path = row.get_string(2);
    if (!session_id) return std::unexpected(std::move(session_id.error()));
    if (!path) return std::unexpected(std::move(path.error()));
    if (!seen.emplace(std::move(*session_id), util::rewrite_path_prefixes(*path, pairs)).second)
      return std::unexpected(user_path_migration_detail::migration_error("STORAGE_PATH_CONFLICT"));
  }
  return {};
}

db::DbStatus apply_path_migration(db::DbConnection& conn, const util::PathRootPairs& pairs) {
  namespace d = user_path_migration_detail;
  if (pairs.empty()) return {};
  db::DbStatus status = d::rewrite_path_column(conn, {"sessions", "work_dir"}, pairs);
  if (status) status = d::move_artifact_paths(conn, pairs);
  if (status) status = d::rewrite_path_column(conn, {"artifacts", "logical_path"}, pairs);
  if (status) status = d::rewrite_path_column(conn, {"artifact_versions", "snapshot_path"}, pairs);
  if (status) status = d::rewrite_path_column(conn, {"artifact_versions", "logical_path"}, pairs);
  if (status) status = d::rewrite_path_column(conn, {"scheduled_tasks", "work_dir"}, pairs);
  if (status) status = d::rewrite_session_artifact_paths(conn, pairs);
  if (status) status = d::rewrite_setting_work_dir(conn, pairs);
  if (status) status = d::rewrite_setting_json(conn, "trustedWorkDirs", d::rewrite_path_array, pairs);
  if (status) status = d::rewrite_setting_json(conn, "workspaceProjectPrefs", d::rewrite_project_prefs_paths, pairs);
  if (status) status = d::rewrite_setting_json(conn, "system", d::rewrite_authorized_folders, pairs);
  return status;
}

db::DbResult<bool> run_user_path_migration(db::DbConnection& conn, const std::filesystem::path& data_dir) {
  namespace d = user_path_migration_detail;
  const std::filesystem::path journal_path = data_dir / kUserPathMigrationFile;
  std::error_code examine_error;
  if (!std::filesystem::is_regular_file(journal_path, examine_error)) return false;

  auto text = d::read_whole_file(journal_path);
  if (!text) {
    return std::unexpected(
        d::migration_error(fmt::format("read {} failed: {}", kUserPathMigrationFile, util::io_error_text(text.error()))));
  }
  auto journal = parse_user_path_migration_journal(*text);
  if (!journal)
    return std::unexpected(d::migration_error(fmt::format("parse {} failed: {}", kUserPathMigrationFile, journal.error())));
  if (journal->version != 1) return std::unexpected(d::migration_error("unsupported path migration journal"));

  const util::PathRootPairs pairs = path_migration_pairs(*journal);
  auto transaction = db::DbTransaction::begin_immediate(conn);
  if (!transaction) return std::unexpected(std::move(transaction.error()));
  if (journal->operation_id) {
    if (auto checked = precheck_artifact_path_conflicts(conn, pairs); !checked)
      return std::unexpected(std::move(checked.error()));  // the guard rolls back
  }
  if (auto applied = apply_path_migration(conn, pairs); !applied) return std::unexpected(std::move(applied.error()));
  if (auto committed = transaction->commit(); !committed) return std::unexpected(std::move(committed.error()));

  const std::filesystem::path done_path = data_dir / kUserPathMigrationDoneFile;
  std::error_code ignored;
  std::filesystem::remove(done_path, ignored);
  std::error_code rename_error;
  std::filesystem::rename(journal_path, done_path, rename_error);
  if (rename_error) {
    return std::unexpected(
        d::migration_error(fmt::format("rename {} failed: {}", kUserPathMigrationFile, util::io_error_text(rename_error))));
  }
  return true;
}

}  // namespace hadrel::core
