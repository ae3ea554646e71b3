#include <hadrel_repos/agent_task_tree.hpp>

#include <hadrel_util/text.hpp>
#include <hadrel_repos/run_row_records.hpp>

#include <hadrel_db/transaction.hpp>
#include <hadrel_repos/row_readers.hpp>
#include <hadrel_util/clock.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <limits>

#include "repo_support.hpp"

namespace hadrel::repos {

namespace agent_task_tree_detail {

constexpr std::string_view kSelectTask = "SELECT * FROM agent_tasks WHERE session_id = ? AND id = ?";

// Decimal digits with an optional leading "+"; no sign alone, no overflow.
std::optional<std::uint64_t> parse_task_number(std::string_view text) {
  return util::parse_plus_decimal_u64(text);
}

bool is_finished_status(std::string_view status) { return status == "done" || status == "abandoned"; }

struct TaskOperation {
  std::string_view word;
  std::string_view new_status;
  std::string_view event_kind;
  bool from_open_or_in_progress;  // else: from "blocked" only, or from any live status
  bool from_blocked_only;
  bool ends_task;
};

constexpr TaskOperation kOperations[] = {
    {"start", "in_progress", "started", true, false, false},
    {"block", "blocked", "blocked", true, false, false},
    {"unblock", "open", "unblocked", false, true, false},
    {"done", "done", "done", false, false, true},
    {"abandon", "abandoned", "abandoned", false, false, true},
};

const TaskOperation* find_operation(std::string_view word) {
  for (const auto& op : kOperations) {
    if (op.word == word) return &op;
  }
  return nullptr;
}

bool operation_allowed(const TaskOperation& op, std::string_view status) {
  if (op.from_open_or_in_progress) return status == "open" || status == "in_progress";
  if (op.from_blocked_only) return status == "blocked";
  return !is_finished_status(status);
}

std::string_view status_marker(std::string_view status) {
  if (status == "done") return "[已完成]";
  if (status == "abandoned") return "[已放弃]";
  if (status == "in_progress") return "[进行中]";
  if (status == "blocked") return "[阻塞]";
  return "[待办]";
}

void append_task_line(std::string& out, const AgentTaskRecord& task) {
  const auto depth = std::count(task.id.begin(), task.id.end(), '.');
  out.append(static_cast<std::size_t>(depth) * 2, ' ');
  out += fmt::format("- {} {} {}", task.id, status_marker(task.status), task.summary);
}

db::DbError task_rule_error(std::string text) { return db::DbError::invalid_parameter(std::move(text)); }

}  // namespace agent_task_tree_detail

db::DbResult<AgentTaskRecord> decode_agent_task_row(const db::DbRow& row) {
  AgentTaskRecord r;
  HADREL_REPOS_TRY(ended_at, row_get_opt_i64_by_name(row, "ended_at"));
  HADREL_REPOS_TRY(id, row_get_string_by_name(row, "id"));
  HADREL_REPOS_TRY(session_id, row_get_string_by_name(row, "session_id"));
  HADREL_REPOS_TRY(status, row_get_string_by_name(row, "status"));
  HADREL_REPOS_TRY(summary, row_get_string_by_name(row, "summary"));
  HADREL_REPOS_TRY(parent_id, row_get_opt_string_by_name(row, "parent_id"));
  HADREL_REPOS_TRY(owner, row_get_opt_string_by_name(row, "owner"));
  HADREL_REPOS_TRY(created_at, row_get_i64_by_name(row, "created_at"));
  HADREL_REPOS_TRY(last_event_at, row_get_i64_by_name(row, "last_event_at"));
  r.ended_at = ended_at;
  r.id = std::move(id);
  r.session_id = std::move(session_id);
  r.status = std::move(status);
  r.summary = std::move(summary);
  r.parent_id = std::move(parent_id);
  r.owner = std::move(owner);
  r.created_at = created_at;
  r.last_event_at = last_event_at;
  return r;
}

db::DbResult<std::optional<AgentTaskRecord>> get_agent_task(db::DbConnection& conn, std::string_view session_id,
                                                            std::string_view task_id) {
  HADREL_REPOS_TRY(row, conn.query_row_cached(agent_task_tree_detail::kSelectTask, *db::db_params(session_id, task_id)));
  if (!row) return std::optional<AgentTaskRecord>{};
  HADREL_REPOS_TRY(record, decode_agent_task_row(*row));
  return std::optional<AgentTaskRecord>{std::move(record)};
}

db::DbStatus insert_agent_task_event(db::DbConnection& conn, std::string_view session_id, std::string_view task_id,
                                     std::string_view kind, std::optional<std::string_view> summary) {
  HADREL_REPOS_CHECK(conn.execute_cached_with(
      "INSERT INTO agent_task_events (session_id, task_id, at, kind, summary) VALUES (?, ?, ?, ?, ?)", session_id,
      task_id, util::now_unix_ms(), kind, summary));
  return {};
}

db::DbResult<std::string> find_other_in_progress_task(db::DbConnection& conn, std::string_view session_id,
                                                      std::string_view task_id) {
  HADREL_REPOS_TRY(row, conn.query_row_cached("SELECT id FROM agent_tasks WHERE session_id = ? AND status = "
                                              "'in_progress' AND id <> ? LIMIT 1",
                                              *db::db_params(session_id, task_id)));
  if (!row) return std::unexpected(db::DbError::not_found());
  return row->get_string(0);
}

db::DbResult<AgentTaskRecord> create_agent_task(db::DbConnection& conn, std::string_view session_id,
                                                std::optional<std::string_view> parent_id,
                                                std::string_view summary) {
  using namespace agent_task_tree_detail;
  HADREL_REPOS_TRY(tx, db::DbTransaction::begin(conn));  // rolls back when dropped uncommitted
  std::string prefix = "T";
  std::vector<db::DbRow> siblings;
  if (parent_id) {
    HADREL_REPOS_TRY(parent, get_agent_task(conn, session_id, *parent_id));
    if (!parent) return std::unexpected(task_rule_error(fmt::format("父任务 {} 不存在", *parent_id)));
    prefix = fmt::format("{}.", *parent_id);
    HADREL_REPOS_TRY(rows, conn.query_rows("SELECT id FROM agent_tasks WHERE session_id = ? AND parent_id = ?",
                                           *db::db_params(session_id, *parent_id)));
    siblings = std::move(rows);
  } else {
    HADREL_REPOS_TRY(rows, conn.query_rows("SELECT id FROM agent_tasks WHERE session_id = ? AND parent_id IS NULL",
                                           *db::db_params(session_id)));
    siblings = std::move(rows);
  }
  std::uint64_t largest = 0;
  bool any = false;
  for (const auto& row : siblings) {
    auto id = row.get_string(0);
    if (!id) continue;
    if (id->size() <= prefix.size() || !id->starts_with(prefix)) continue;
    auto number = parse_task_number(std::string_view(*id).substr(prefix.size()));
    if (!number) continue;
    if (!any || *number > largest) largest = *number;
    any = true;
  }
  // A sibling numbered at the top of the range leaves no next number: the
  // wrapped value would collide with T0-style ids, so refuse instead.
  if (any && largest == std::numeric_limits<std::uint64_t>::max()) {
    return std::unexpected(db::DbError::conversion("task number out of range"));
  }
  const std::uint64_t n = any ? largest + 1 : 1;
  AgentTaskRecord record;
  record.id = fmt::format("{}{}", prefix, n);
  record.session_id = std::string(session_id);
  record.status = "open";
  record.summary = std::string(summary);
  if (parent_id) record.parent_id = std::string(*parent_id);
  record.created_at = record.last_event_at = util::now_unix_ms();
  HADREL_REPOS_CHECK(conn.execute_cached_with(
      "INSERT INTO agent_tasks (session_id, id, parent_id, status, summary, owner, created_at, last_event_at) "
      "VALUES (?, ?, ?, 'open', ?, NULL, ?, ?)",
      session_id, record.id, record.parent_id, summary, record.created_at, record.last_event_at));
  HADREL_REPOS_CHECK(insert_agent_task_event(conn, session_id, record.id, "created", summary));
  HADREL_REPOS_CHECK(tx.commit());
  return record;
}

db::DbResult<AgentTaskRecord> change_agent_task_status(db::DbConnection& conn, std::string_view session_id,
                                                       std::string_view task_id, std::string_view operation,
                                                       std::optional<std::string_view> note,
                                                       std::optional<std::string_view> owner) {
  using namespace agent_task_tree_detail;
  HADREL_REPOS_TRY(tx, db::DbTransaction::begin(conn));  // rolls back when dropped uncommitted
  HADREL_REPOS_TRY(task, get_agent_task(conn, session_id, task_id));
  if (!task) return std::unexpected(task_rule_error(fmt::format("任务 {} 不存在", task_id)));
  if (is_finished_status(task->status)) {
    return std::unexpected(
        task_rule_error(fmt::format("任务 {} 已终止（{}），不可复活；如需重做请创建新任务", task_id, task->status)));
  }
  const TaskOperation* op = find_operation(operation);
  if (op == nullptr) return std::unexpected(task_rule_error(fmt::format("未知任务操作 {}", operation)));
  if (!operation_allowed(*op, task->status)) {
    return std::unexpected(
        task_rule_error(fmt::format("任务 {} 当前状态 {} 不允许操作 {}", task_id, task->status, operation)));
  }
  if (op->word == "start") {
    auto other = find_other_in_progress_task(conn, session_id, task_id);
    if (other) {
      return std::unexpected(
          task_rule_error(fmt::format("任务 {} 仍在进行中；请先将其 done/block/abandon，再启动 {}", *other, task_id)));
    }
    if (other.error().kind() != db::DbErrorKind::NotFound) return std::unexpected(std::move(other.error()));
  }
  const std::int64_t now = util::now_unix_ms();
  std::optional<std::int64_t> ended_at = task->ended_at;
  std::optional<std::int64_t> cleanup_after;
  if (op->ends_task) {
    ended_at = now;
    cleanup_after = now + kAgentTaskRetentionMs;
  }
  HADREL_REPOS_CHECK(conn.execute_cached_with(
      "UPDATE agent_tasks SET status = ?, last_event_at = ?, ended_at = ?, cleanup_after = ?, "
      "owner = COALESCE(?, owner) WHERE session_id = ? AND id = ?",
      op->new_status, now, ended_at, cleanup_after, owner, session_id, task_id));
  HADREL_REPOS_CHECK(insert_agent_task_event(conn, session_id, task_id, op->event_kind, note));
  HADREL_REPOS_TRY(reloaded, get_agent_task(conn, session_id, task_id));
  if (!reloaded) return std::unexpected(db::DbError::not_found());
  HADREL_REPOS_CHECK(tx.commit());
  return std::move(*reloaded);
}

db::DbResult<AgentTaskRecord> rename_agent_task(db::DbConnection& conn, std::string_view session_id,
                                                std::string_view task_id, std::string_view summary) {
  HADREL_REPOS_TRY(tx, db::DbTransaction::begin(conn));  // rolls back when dropped uncommitted
  HADREL_REPOS_TRY(changed, conn.execute_cached_with(
                                "UPDATE agent_tasks SET summary = ?, last_event_at = ? WHERE session_id = ? AND id = ?",
                                summary, util::now_unix_ms(), session_id, task_id));
  if (changed == 0) {
    return std::unexpected(agent_task_tree_detail::task_rule_error(fmt::format("任务 {} 不存在", task_id)));
  }
  HADREL_REPOS_CHECK(insert_agent_task_event(conn, session_id, task_id, "renamed", summary));
  HADREL_REPOS_TRY(reloaded, get_agent_task(conn, session_id, task_id));
  if (!reloaded) return std::unexpected(db::DbError::not_found());
  HADREL_REPOS_CHECK(tx.commit());
  return std::move(*reloaded);
}

std::vector<std::uint64_t> agent_task_sort_key(std::string_view id) {
  while (!id.empty() && id.front() == 'T') id.remove_prefix(1);
  std::vector<std::uint64_t> key;
  for (;;) {
    const auto dot = id.find('.');
    if (auto n = agent_task_tree_detail::parse_task_number(id.substr(0, dot))) key.push_back(*n);
    if (dot == std::string_view::npos) break;
    id.remove_prefix(dot + 1);
  }
  return key;
}

db::DbResult<std::vector<AgentTaskRecord>> list_session_agent_tasks(db::DbConnection& conn,
                                                                    std::string_view session_id,
                                                                    bool include_finished) {
  HADREL_REPOS_TRY(statement, conn.prepare_cached("SELECT * FROM agent_tasks WHERE session_id = ?"));
  HADREL_REPOS_CHECK(statement->query(*db::db_params(session_id)));
  const std::int64_t now = util::now_unix_ms();
  std::vector<std::pair<std::vector<std::uint64_t>, AgentTaskRecord>> kept;
  for (;;) {
    HADREL_REPOS_TRY(row, statement->next_row());
    if (!row) break;
    auto record = decode_agent_task_row(*row);
    if (!record) continue;
    if (agent_task_tree_detail::is_finished_status(record->status)) {
      if (!include_finished) continue;
      if (record->ended_at && *record->ended_at < now - kAgentTaskRetentionMs) continue;
    }
    auto key = agent_task_sort_key(record->id);
    kept.emplace_back(std::move(key), std::move(*record));
  }
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<AgentTaskRecord> out;
  out.reserve(kept.size());
  for (auto& entry : kept) out.push_back(std::move(entry.second));
  return out;
}

db::DbResult<std::uint64_t> delete_agent_tasks_created_after(db::DbConnection& conn, std::string_view session_id,
                                                             std::int64_t after_ms) {
  HADREL_REPOS_CHECK(conn.execute_cached_with(
      "DELETE FROM agent_task_events WHERE session_id = ? AND task_id IN "
      "(SELECT id FROM agent_tasks WHERE session_id = ? AND created_at > ?)",
      session_id, session_id, after_ms));
  return conn.execute_cached_with("DELETE FROM agent_tasks WHERE session_id = ? AND created_at > ?", session_id,
                                  after_ms);
}

std::string render_agent_task_tree(const std::vector<AgentTaskRecord>& tasks) {
  std::string out;
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    if (i > 0) out += '\n';
    agent_task_tree_detail::append_task_line(out, tasks[i]);
  }
  return out;
}

std::optional<std::string> render_active_agent_tasks(const std::vector<AgentTaskRecord>& tasks, std::int64_t since_ms) {
  const std::vector<AgentTaskRecord> kept = select_active_agent_tasks(tasks, since_ms);
  if (kept.empty()) return std::nullopt;
  return render_agent_task_tree(kept);
}

}  // namespace hadrel::repos
