// The operations on an existing `sessions` row: listing and searching, the
// partial update of user-visible metadata, working directory, title and its
// automatic-title life cycle, goal, message cursors, IM account, and the
// one-time binding to an execution target. Also the checks that need no SQL
// (session ids used as directory names, path containment for deletions, IM
// channel targets of a list of sessions) and the repository's two fork steps.
//
// Stateless functions over a caller-owned connection; no operation opens a
// transaction. SQL calls block on the calling thread, so asynchronous callers
// run them on the blocking pool. The automatic-title and binding operations
// are safe between competing callers: their conditions are in the statements.
#pragma once

#include <hadrel_db/connection.hpp>
#include <hadrel_db/db_error.hpp>
#include <hadrel_repos/session_record.hpp>
#include <hadrel_util/io_error.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hadrel::repos {

// A column change in three states: absent leaves it unchanged, an empty inner
// value sets NULL, a text sets that text.
using SessionColumnChange = std::optional<std::optional<std::string>>;

// The user-visible metadata columns update_session_fields may change.
struct SessionFieldsUpdate {
  std::optional<bool> pinned;
  std::optional<bool> archived;
  SessionColumnChange group_color;
  SessionColumnChange group_name;
  SessionColumnChange channel_kind;
  SessionColumnChange channel_name;
  SessionColumnChange channel_connector_id;
  SessionColumnChange channel_external_id;
  SessionColumnChange channel_admission_policy;
  SessionColumnChange channel_reply_policy;
};

struct SessionExecutionTarget {
  std::string session_id;
  std::string target_id;
  std::int64_t bound_at = 0;

  bool operator==(const SessionExecutionTarget&) const = default;
};

enum class ExecutionTargetBindStatus {
  bound,            // this call created the binding
  already_bound,    // the session was bound to the same target before
  conflict,         // the session is bound to another target
  session_missing,  // no such session; nothing stored
};

// The binding found after the attempt; absent only for session_missing.
struct ExecutionTargetBindOutcome {
  ExecutionTargetBindStatus status = ExecutionTargetBindStatus::session_missing;
  std::optional<SessionExecutionTarget> binding;
};

// Where replies of an IM channel conversation go.
struct SessionChannelTarget {
  std::string connector_id;
  std::string account_id;
  std::string external_id;
  std::optional<std::string> reply_policy;  // as stored

  bool operator==(const SessionChannelTarget&) const = default;
};

// Listing and search.

// Every session, most recently updated first; no limit.
db::DbResult<std::vector<SessionRecord>> list_sessions(db::DbConnection& conn);
// Sessions whose title or a user or assistant message contains `query`
// literally ("%", "_" and "\" match themselves), once each, most recently
// updated first, with match_kind "title" or "message", the matching message id
// and, for message matches, a snippet. An empty query gives an empty list.
db::DbResult<std::vector<SessionRecord>> search_sessions(db::DbConnection& conn, std::string_view query);
// About 60 characters of `content` around the first case-insensitive
// occurrence of `query`, white-space runs folded to one space, "…" where text
// was cut; the first 60 characters as they are when there is none.
std::string build_match_snippet(std::string_view content, std::string_view query);

// Metadata. An unknown session id changes nothing and is not an error.

// Nothing to change runs no statement and leaves updated_at alone.
db::DbStatus update_session_fields(db::DbConnection& conn, std::string_view session_id,
                                   const SessionFieldsUpdate& update);
// Stores the trimmed directory, or NULL for none or a blank text.
db::DbStatus set_session_work_dir(db::DbConnection& conn, std::string_view session_id,
                                  std::optional<std::string_view> work_dir);
// Stores the title as given, without touching the automatic-title columns.
db::DbStatus rename_session(db::DbConnection& conn, std::string_view session_id, std::string_view title);
// Stores the title and locks it (automatic titles no longer apply).
db::DbStatus rename_session_locked(db::DbConnection& conn, std::string_view session_id, std::string_view title);
// Locking also completes the automatic title; unlocking leaves its state.
db::DbStatus set_session_title_locked(db::DbConnection& conn, std::string_view session_id, bool locked);
// True when this caller moved the automatic title from pending to running.
db::DbResult<bool> claim_session_auto_title(db::DbConnection& conn, std::string_view session_id);
// With a title: completes a running automatic title unless the user locked
// it. Without: marks the running automatic title failed. True when a row changed.
db::DbResult<bool> finish_session_auto_title(db::DbConnection& conn, std::string_view session_id,
                                             std::optional<std::string_view> title);
// Absent for no session, NULL or a blank goal; otherwise the goal untrimmed.
db::DbResult<std::optional<std::string>> get_session_goal(db::DbConnection& conn, std::string_view session_id);
db::DbStatus set_session_goal(db::DbConnection& conn, std::string_view session_id,
                              std::optional<std::string_view> goal);
db::DbStatus set_session_checkpoint_cursor(db::DbConnection& conn, std::string_view session_id,
                                           std::string_view message_id);
// Clears the knowledge-ingestion and checkpoint cursors that name no message
// of the session any more; stops at the first failing statement.
db::DbStatus clear_dangling_session_cursors(db::DbConnection& conn, std::string_view session_id);
db::DbStatus set_session_channel_account(db::DbConnection& conn, std::string_view session_id,
                                         std::string_view account_id);

// Execution target.

db::DbResult<std::optional<SessionExecutionTarget>> get_session_execution_target(db::DbConnection& conn,
                                                                                 std::string_view session_id);
// Binds once; a binding is never replaced. A blank session id, a blank target
// id or one with surrounding white space, or a negative time is
// InvalidParameter "invalid_execution_target_binding".
db::DbResult<ExecutionTargetBindOutcome> bind_session_execution_target(db::DbConnection& conn,
                                                                       std::string_view session_id,
                                                                       std::string_view target_id,
                                                                       std::int64_t bound_at);

// Fork.

// Copies the source session's artifacts created at or before the cut-off into
// the new session as unversioned rows; returns how many were recorded. An
// error stops the copy; the copies made before it stay.
db::DbResult<std::size_t> copy_session_artifacts_for_fork(db::DbConnection& conn, std::string_view source_session_id,
                                                          std::string_view new_session_id, std::int64_t cutoff_ms);
// The forked session as read back, or InvalidParameter "fork 后会话读取失败".
db::DbResult<SessionRecord> require_forked_session(std::optional<SessionRecord> session);

// Without SQL.

// Refuses ids that cannot safely name a directory: blank, "." or "..",
// control characters, "/" or "\", a drive prefix ("C:..."), or a trailing
// space or dot. InvalidParameter "invalid-session-id".
db::DbStatus validate_session_id(std::string_view id);
// Appends the canonical form of `path` when it lies under `root` (the root
// itself included). An empty or missing path is ignored; other resolution
// failures are returned.
util::IoResult<void> collect_path_under_root(std::vector<std::filesystem::path>& out,
                                             const std::filesystem::path& root, const std::filesystem::path& path);
// True when `path` is `root` or lies below it, comparing whole components of
// the resolved paths ("/a/bc" is not within "/a/b"; ".." and links resolved).
bool path_is_within(const std::filesystem::path& path, const std::filesystem::path& root);
// One target per distinct (connector, account, external id), in record order;
// records without all three are skipped; the first reply policy wins.
std::vector<SessionChannelTarget> list_session_channel_targets(const std::vector<SessionRecord>& sessions);
// The only channel target of the sessions; absent for none or several.
std::optional<SessionChannelTarget> sole_session_channel_target(const std::vector<SessionRecord>& sessions);

}  // namespace hadrel::repos
