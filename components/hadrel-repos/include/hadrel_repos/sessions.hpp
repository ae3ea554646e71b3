// Reading and creating `sessions` rows.
//
// Stateless functions over a caller-owned connection; thread-safe as far as
// each connection is used by one thread at a time. Every call blocks on SQL:
// asynchronous callers run them on the blocking pool.
#pragma once

#include <hadrel_db/connection.hpp>
#include <hadrel_db/db_error.hpp>
#include <hadrel_db/row.hpp>
#include <hadrel_repos/session_record.hpp>

#include <optional>
#include <string_view>

namespace hadrel::repos {

// The title of a session created without one ("new task").
inline constexpr std::string_view kDefaultSessionTitle = "新任务";

// Decodes any row carrying the record's columns by name. archived, title_locked
// and interaction_mode are tolerant; the other columns strict.
db::DbResult<SessionRecord> decode_session_row(const db::DbRow& row);

// Absent when no session has this id.
db::DbResult<std::optional<SessionRecord>> get_session(db::DbConnection& conn, std::string_view session_id);

// Inserts a session with a new 12-character id and returns it without reading
// it back. No title gives kDefaultSessionTitle; a blank work directory is NULL.
db::DbResult<SessionRecord> create_session(db::DbConnection& conn, std::optional<std::string_view> title,
                                           std::optional<std::string_view> work_dir,
                                           std::string_view auto_title_status, std::string_view interaction_mode);

// Accepts the trimmed mode "work" (also when empty) or "conversation", else
// InvalidParameter "interactionMode must be work|conversation, got <mode>"
// before any statement; creates the session with auto-title status "pending".
db::DbResult<SessionRecord> create_session_with_mode(db::DbConnection& conn, std::optional<std::string_view> title,
                                                     std::optional<std::string_view> work_dir,
                                                     std::string_view interaction_mode);

}  // namespace hadrel::repos
