// The small records a session owns beside its row and its messages: the
// to-do list (`session_todos`), the presentation of session groups
// (`session_group_prefs`, keyed by group name), the conversation memory
// (`conversation_memory`) and the last context-usage snapshot
// (`session_context_usage`).
//
// Stateless functions over a caller-owned connection; thread-safe as far as
// each connection is used by one thread at a time. Every call blocks on SQL:
// asynchronous callers run them on the blocking pool.
#pragma once

#include <hadrel_db/connection.hpp>
#include <hadrel_db/db_error.hpp>
#include <hadrel_repos/todo_item.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hadrel::repos {

// One `conversation_memory` row: the summary standing in for the older part
// of a conversation, up to and including covered_through_message_id.
struct ConversationMemory {
  std::string session_id{};
  std::string summary{};
  std::optional<std::string> covered_through_message_id{};
  std::int64_t updated_at = 0;

  bool operator==(const ConversationMemory&) const = default;
};

// Empty when the session has no row or its stored text is not a list of
// valid items; statement failures are returned.
db::DbResult<std::vector<TodoItem>> get_session_todos(db::DbConnection& conn, std::string_view session_id);

// Replaces the whole list, updated_at now.
db::DbStatus put_session_todos(db::DbConnection& conn, std::string_view session_id,
                               const std::vector<TodoItem>& items);

// Records the trimmed group name (a blank name does nothing). A new group gets
// the given color (NULL when none) and the sort order after all others; an
// existing one only takes a non-blank color, stored untrimmed. Reads before it
// writes without a transaction: callers serialise it.
db::DbStatus ensure_session_group_pref(db::DbConnection& conn, std::string_view group_name,
                                       std::optional<std::string_view> color);

// Absent when the session has no memory.
db::DbResult<std::optional<ConversationMemory>> get_conversation_memory(db::DbConnection& conn,
                                                                        std::string_view session_id);

// Copies the source's summary and coverage to the target (replacing its row),
// updated_at now. A source without memory leaves the target unchanged.
db::DbStatus copy_conversation_memory(db::DbConnection& conn, std::string_view source_session_id,
                                      std::string_view target_session_id);

// The stored snapshot text, unchanged; absent without a row.
db::DbResult<std::optional<std::string>> get_context_usage_snapshot(db::DbConnection& conn,
                                                                    std::string_view session_id);

// Upserts run id, snapshot text and updated_at now.
db::DbStatus put_context_usage_snapshot(db::DbConnection& conn, std::string_view session_id, std::string_view run_id,
                                        std::string_view snapshot_json);

}  // namespace hadrel::repos
