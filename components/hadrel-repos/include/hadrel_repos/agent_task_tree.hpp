// The agent task tree of a session (`agent_tasks`, `agent_task_events`):
// creation with hierarchical id allocation (T1, T1.2, T1.2.1), status changes
// under the transition rules (at most one task of a session in progress),
// renaming, lookup, listing in tree order, deletion of recent tasks and the
// two text renderings of the tree.
//
// Stateless functions over a caller-owned connection. Every call blocks on
// SQL on the calling thread: asynchronous callers run them on the blocking
// pool. The renderers are pure.
#pragma once

#include <hadrel_db/connection.hpp>
#include <hadrel_db/db_error.hpp>
#include <hadrel_db/row.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hadrel::repos {

// Finished tasks stay listed (with include_finished) this long after ending.
inline constexpr std::int64_t kAgentTaskRetentionMs = 604800000;

struct AgentTaskRecord {
  std::optional<std::int64_t> ended_at;
  std::string id;
  std::string session_id;
  std::string status;
  std::string summary;
  std::optional<std::string> parent_id;
  std::optional<std::string> owner;
  std::int64_t created_at = 0;
  std::int64_t last_event_at = 0;

  bool operator==(const AgentTaskRecord&) const = default;
};

// Strict on every column except the optional ones (parent_id, owner, ended_at).
db::DbResult<AgentTaskRecord> decode_agent_task_row(const db::DbRow& row);

// Allocates the next id under the parent (or among the roots), inserts the
// task "open" with its "created" event in one transaction.
db::DbResult<AgentTaskRecord> create_agent_task(db::DbConnection& conn, std::string_view session_id,
                                                std::optional<std::string_view> parent_id,
                                                std::string_view summary);

// `operation` is one of "start", "block", "unblock", "done", "abandon"
// (case-sensitive). An owner replaces the stored one; without one it is kept.
db::DbResult<AgentTaskRecord> change_agent_task_status(db::DbConnection& conn, std::string_view session_id,
                                                       std::string_view task_id, std::string_view operation,
                                                       std::optional<std::string_view> note,
                                                       std::optional<std::string_view> owner);

db::DbResult<AgentTaskRecord> rename_agent_task(db::DbConnection& conn, std::string_view session_id,
                                                std::string_view task_id, std::string_view summary);

// Absent when the session has no such task; an undecodable row is an error.
db::DbResult<std::optional<AgentTaskRecord>> get_agent_task(db::DbConnection& conn, std::string_view session_id,
                                                            std::string_view task_id);

// Tree order; undecodable rows are skipped. Finished tasks are left out, or
// with include_finished only those that ended more than 7 days ago.
db::DbResult<std::vector<AgentTaskRecord>> list_session_agent_tasks(db::DbConnection& conn,
                                                                    std::string_view session_id,
                                                                    bool include_finished);

// Appends one event stamped now; does not check that the task exists.
db::DbStatus insert_agent_task_event(db::DbConnection& conn, std::string_view session_id, std::string_view task_id,
                                     std::string_view kind, std::optional<std::string_view> summary);

// The id of another in-progress task of the session; NotFound when there is none.
db::DbResult<std::string> find_other_in_progress_task(db::DbConnection& conn, std::string_view session_id,
                                                      std::string_view task_id);

// Deletes the tasks created strictly after `after_ms` and their events, in
// whatever transaction the caller holds; returns the number of tasks deleted.
db::DbResult<std::uint64_t> delete_agent_tasks_created_after(db::DbConnection& conn, std::string_view session_id,
                                                             std::int64_t after_ms);

// The tree sort key of an id: "T" prefixes stripped, pieces between full stops
// as numbers, unconvertible pieces dropped.
std::vector<std::uint64_t> agent_task_sort_key(std::string_view id);

// One line per task in the given order, joined with "\n".
std::string render_agent_task_tree(const std::vector<AgentTaskRecord>& tasks);

// Tasks in progress or blocked, plus open tasks created at or after `since_ms`;
// absent when none is kept.
std::optional<std::string> render_active_agent_tasks(const std::vector<AgentTaskRecord>& tasks, std::int64_t since_ms);

}  // namespace hadrel::repos
