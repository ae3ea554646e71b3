#include <hadrel_repos/message_branches.hpp>

#include <algorithm>
#include <set>

#include <hadrel_repos/row_readers.hpp>
#include <hadrel_util/clock.hpp>

#include "repo_support.hpp"

namespace hadrel::repos {
namespace message_branches_detail {

// A single-row read of one nullable text column; no row and NULL are both absent.
db::DbResult<std::optional<std::string>> read_optional_text_column(db::DbConnection& conn, std::string_view sql,
                                                                   std::string_view key, std::string_view column) {
  auto value = repo_support::read_single_row(conn, sql, db::db_params(key), [column](const db::DbRow& row) {
    return row_get_opt_string_by_name(row, column);
  });
  if (!value) return std::unexpected(std::move(value.error()));
  if (!*value) return std::optional<std::string>{};
  return std::move(**value);
}

}  // namespace message_branches_detail

db::DbResult<std::optional<std::string>> get_message_parent(db::DbConnection& conn, std::string_view message_id) {
  return message_branches_detail::read_optional_text_column(
      conn, "SELECT parent_id FROM message_parents WHERE message_id = ?", message_id, "parent_id");
}

db::DbStatus set_message_parent(db::DbConnection& conn, std::string_view message_id, std::string_view session_id,
                                std::optional<std::string_view> parent_id) {
  HADREL_REPOS_CHECK(conn.execute_cached_with(
      "INSERT INTO message_parents (message_id, session_id, parent_id) VALUES (?, ?, ?) "
      "ON CONFLICT(message_id) DO UPDATE SET parent_id = excluded.parent_id",
      message_id, session_id, parent_id));
  return {};
}

db::DbResult<std::optional<std::string>> get_branch_leaf(db::DbConnection& conn, std::string_view session_id) {
  return message_branches_detail::read_optional_text_column(
      conn, "SELECT leaf_message_id FROM session_branch_state WHERE session_id = ?", session_id, "leaf_message_id");
}

db::DbStatus set_branch_leaf(db::DbConnection& conn, std::string_view session_id,
                             std::optional<std::string_view> leaf_message_id) {
  HADREL_REPOS_CHECK(conn.execute_cached_with(
      "INSERT INTO session_branch_state (session_id, leaf_message_id, updated_at) VALUES (?, ?, ?) "
      "ON CONFLICT(session_id) DO UPDATE SET leaf_message_id = excluded.leaf_message_id, "
      "updated_at = excluded.updated_at",
      session_id, leaf_message_id, util::now_unix_ms()));
  return {};
}

db::DbStatus link_message_to_branch(db::DbConnection& conn, std::string_view session_id,
                                    std::string_view message_id) {
  HADREL_REPOS_TRY(leaf, get_branch_leaf(conn, session_id));
  std::optional<std::string_view> parent;
  if (leaf) parent = *leaf;
  HADREL_REPOS_CHECK(set_message_parent(conn, message_id, session_id, parent));
  HADREL_REPOS_CHECK(set_branch_leaf(conn, session_id, message_id));
  return {};
}

db::DbResult<std::vector<std::string>> active_branch_message_ids(db::DbConnection& conn,
                                                                  std::string_view session_id) {
  HADREL_REPOS_TRY(leaf, get_branch_leaf(conn, session_id));
  std::vector<std::string> path;
  if (!leaf) return path;
  std::set<std::string> seen;
  std::string current = std::move(*leaf);
  for (std::size_t step = 0; step < kMaxActiveBranchLength; ++step) {
    if (!seen.insert(current).second) break;  // a loop in the links
    HADREL_REPOS_TRY(parent, get_message_parent(conn, current));
    path.push_back(std::move(current));
    if (!parent) break;
    current = std::move(*parent);
  }
  // Walked leaf to root; answered root to leaf.
  std::reverse(path.begin(), path.end());
  return path;
}

}  // namespace hadrel::repos
