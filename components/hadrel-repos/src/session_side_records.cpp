#include <hadrel_repos/session_side_records.hpp>

#include <hadrel_repos/row_readers.hpp>
#include <hadrel_util/clock.hpp>
#include <hadrel_util/text.hpp>

#include <limits>

#include "repo_support.hpp"

namespace hadrel::repos {
namespace session_side_records_detail {

db::DbResult<ConversationMemory> decode_conversation_memory_row(const db::DbRow& row) {
  ConversationMemory memory;
  HADREL_REPOS_TRY(session_id, row.get_string(0));
  HADREL_REPOS_TRY(summary, row.get_string(1));
  HADREL_REPOS_TRY(covered, row.get_opt_string(2));
  HADREL_REPOS_TRY(updated_at, row.get_i64(3));
  memory.session_id = std::move(session_id);
  memory.summary = std::move(summary);
  memory.covered_through_message_id = std::move(covered);
  memory.updated_at = updated_at;
  return memory;
}

// The largest sort order of all groups; -1 when there is none or it cannot be read.
std::int64_t largest_group_sort_order(db::DbConnection& conn) {
  auto row = conn.query_row_cached("SELECT MAX(sort_order) AS max_order FROM session_group_prefs", {});
  if (!row || !*row) return -1;
  auto value = row_get_opt_i64_by_name(**row, "max_order");
  if (!value || !*value) return -1;
  return **value;
}

}  // namespace session_side_records_detail

db::DbResult<std::vector<TodoItem>> get_session_todos(db::DbConnection& conn, std::string_view session_id) {
  HADREL_REPOS_TRY(text, repo_support::read_single_row(conn, "SELECT todos_json FROM session_todos WHERE session_id = ?",
                                                      db::db_params(session_id), [](const db::DbRow& row) {
                                                        return row_get_string_by_name(row, "todos_json");
                                                      }));
  if (!text) return std::vector<TodoItem>{};
  return decode_todo_items_json(*text).value_or(std::vector<TodoItem>{});
}

db::DbStatus put_session_todos(db::DbConnection& conn, std::string_view session_id,
                               const std::vector<TodoItem>& items) {
  HADREL_REPOS_CHECK(conn.execute_cached_with(
      "INSERT INTO session_todos (session_id, todos_json, updated_at) VALUES (?, ?, ?) "
      "ON CONFLICT(session_id) DO UPDATE SET todos_json = excluded.todos_json, updated_at = excluded.updated_at",
      session_id, encode_todo_items_json(items), util::now_unix_ms()));
  return {};
}

db::DbStatus ensure_session_group_pref(db::DbConnection& conn, std::string_view group_name,
                                       std::optional<std::string_view> color) {
  const std::string_view name = util::trim_unicode(group_name);
  if (name.empty()) return {};
  HADREL_REPOS_TRY(existing, repo_support::read_single_row(conn, "SELECT name FROM session_group_prefs WHERE name = ?",
                                                          db::db_params(name), [](const db::DbRow& row) {
                                                            return row_get_string_by_name(row, "name");
                                                          }));
  if (existing) {
    // An existing group keeps its order and only takes a non-blank color.
    if (color && !util::is_blank(*color)) {
      HADREL_REPOS_CHECK(conn.execute_cached_with(
          "UPDATE session_group_prefs SET color = ?, updated_at = ? WHERE name = ?", *color, util::now_unix_ms(),
          name));
    }
    return {};
  }
  const std::int64_t largest = session_side_records_detail::largest_group_sort_order(conn);
  // Saturates rather than overflowing on a corrupt maximal order.
  const std::int64_t sort_order = largest == std::numeric_limits<std::int64_t>::max() ? largest : largest + 1;
  HADREL_REPOS_CHECK(conn.execute_cached_with(
      "INSERT INTO session_group_prefs (name, color, sort_order, updated_at) VALUES (?, ?, ?, ?)", name, color,
      sort_order, util::now_unix_ms()));
  return {};
}

db::DbResult<std::optional<ConversationMemory>> get_conversation_memory(db::DbConnection& conn,
                                                                        std::string_view session_id) {
  return repo_support::read_single_row(
      conn,
      "SELECT session_id, summary, covered_through_message_id, updated_at FROM conversation_memory "
      "WHERE session_id = ?",
      db::db_params(session_id), session_side_records_detail::decode_conversation_memory_row);
}

db::DbStatus copy_conversation_memory(db::DbConnection& conn, std::string_view source_session_id,
                                      std::string_view target_session_id) {
  HADREL_REPOS_CHECK(conn.execute_cached_with(
      "INSERT OR REPLACE INTO conversation_memory (session_id, summary, covered_through_message_id, updated_at) "
      "SELECT ?, summary, covered_through_message_id, ? FROM conversation_memory WHERE session_id = ?",
      target_session_id, util::now_unix_ms(), source_session_id));
  return {};
}

db::DbResult<std::optional<std::string>> get_context_usage_snapshot(db::DbConnection& conn,
                                                                    std::string_view session_id) {
  return repo_support::read_single_row(conn, "SELECT snapshot_json FROM session_context_usage WHERE session_id = ?",
                                       db::db_params(session_id), [](const db::DbRow& row) {
                                         return row_get_string_by_name(row, "snapshot_json");
                                       });
}

db::DbStatus put_context_usage_snapshot(db::DbConnection& conn, std::string_view session_id, std::string_view run_id,
                                        std::string_view snapshot_json) {
  HADREL_REPOS_CHECK(conn.execute_cached_with(
      "INSERT INTO session_context_usage (session_id, run_id, snapshot_json, updated_at) VALUES (?, ?, ?, ?) "
      "ON CONFLICT(session_id) DO UPDATE SET run_id = excluded.run_id, snapshot_json = excluded.snapshot_json, "
      "updated_at = excluded.updated_at",
      session_id, run_id, snapshot_json, util::now_unix_ms()));
  return {};
}

}  // namespace hadrel::repos
