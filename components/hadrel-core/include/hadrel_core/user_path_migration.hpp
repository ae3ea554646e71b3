// The user-path migration journal: when the user's workspace, artifacts or
// uploads folder moved, every stored absolute path into it is rewritten in one
// write transaction, then the journal is retired by renaming it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <hadrel_db/connection.hpp>
#include <hadrel_db/db_error.hpp>
#include <hadrel_util/host_path_rewrite.hpp>

namespace hadrel::core {

inline constexpr std::string_view kUserPathMigrationFile = "user-path-migration.json";
inline constexpr std::string_view kUserPathMigrationDoneFile = "user-path-migration.json.done";

struct UserPathMigrationJournal {
  std::int64_t version = 0;  // only 1 is applied
  std::optional<std::string> operation_id;
  std::optional<std::string> workspace_from;
  std::optional<std::string> workspace_to;
  std::optional<std::string> artifacts_from;
  std::optional<std::string> artifacts_to;
  std::optional<std::string> uploads_from;
  std::optional<std::string> uploads_to;
};

// Missing members count as null; other names are ignored. The error is the
// parser's message.
std::expected<UserPathMigrationJournal, std::string> parse_user_path_migration_journal(std::string_view text);

// Workspace, artifacts, uploads: each pair whose trimmed texts are non-empty and differ.
util::PathRootPairs path_migration_pairs(const UserPathMigrationJournal& journal);

// Fails with "STORAGE_PATH_CONFLICT" when two artifacts of one session would
// end on the same path.
db::DbStatus precheck_artifact_path_conflicts(db::DbConnection& conn, const util::PathRootPairs& pairs);

// Rewrites every stored path column and settings value; the first failure ends it.
db::DbStatus apply_path_migration(db::DbConnection& conn, const util::PathRootPairs& pairs);

// Applies `data_dir`/user-path-migration.json when it is a regular file, inside
// "BEGIN IMMEDIATE", then moves it to its ".done" name. Returns whether a
// journal was applied.
db::DbResult<bool> run_user_path_migration(db::DbConnection& conn, const std::filesystem::path& data_dir);

}  // namespace hadrel::core
