// The message tree of a session: each message's parent link
// (`message_parents`) and the session's current leaf (`session_branch_state`).
// The active branch is the chain from the leaf up through the parent links.
//
// Stateless functions over a caller-owned connection; thread-safe as far as
// each connection is used by one thread at a time. Every call blocks on SQL:
// asynchronous callers run them on the blocking pool. None opens a
// transaction of its own.
#pragma once

#include <hadrel_db/connection.hpp>
#include <hadrel_db/db_error.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hadrel::repos {

// The walk of the active branch stops after this many ids.
inline constexpr std::size_t kMaxActiveBranchLength = 10000;

// Absent when the message has no parent row or a NULL parent.
db::DbResult<std::optional<std::string>> get_message_parent(db::DbConnection& conn, std::string_view message_id);

// Upserts the message's parent link; an existing row keeps its session id and
// only has its parent replaced. An absent parent stores NULL (a root).
db::DbStatus set_message_parent(db::DbConnection& conn, std::string_view message_id, std::string_view session_id,
                                std::optional<std::string_view> parent_id);

// Absent when the session has no branch row or a NULL leaf.
db::DbResult<std::optional<std::string>> get_branch_leaf(db::DbConnection& conn, std::string_view session_id);

// Upserts the session's leaf (NULL when absent) with updated_at now.
db::DbStatus set_branch_leaf(db::DbConnection& conn, std::string_view session_id,
                             std::optional<std::string_view> leaf_message_id);

// Appends a stored message under the session's current leaf (as a root when
// there is none) and makes it the leaf. The first failing step returns its
// error and the steps before it stay written: run it inside the caller's
// transaction to make it atomic.
db::DbStatus link_message_to_branch(db::DbConnection& conn, std::string_view session_id,
                                    std::string_view message_id);

// The ids from the first message without a parent down to the leaf, root
// first; empty without a leaf. The walk up from the leaf stops at the first
// repeated id (a loop) and after kMaxActiveBranchLength ids, silently.
db::DbResult<std::vector<std::string>> active_branch_message_ids(db::DbConnection& conn,
                                                                  std::string_view session_id);

}  // namespace hadrel::repos
