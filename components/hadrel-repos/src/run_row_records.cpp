#include <hadrel_repos/run_row_records.hpp>

#include <hadrel_repos/row_readers.hpp>

#include <fmt/format.h>

#include <array>

#include "repo_support.hpp"

namespace hadrel::repos {

namespace run_row_records_detail {

constexpr std::array<std::pair<RunWaitStatus, std::string_view>, 6> kRunWaitStatusWords = {{
    {RunWaitStatus::pending, "pending"},
    {RunWaitStatus::resolved, "resolved"},
    {RunWaitStatus::claimed, "claimed"},
    {RunWaitStatus::completed, "completed"},
    {RunWaitStatus::expired, "expired"},
    {RunWaitStatus::cancelled, "cancelled"},
}};

}  // namespace run_row_records_detail

std::string_view run_wait_status_text(RunWaitStatus status) noexcept {
  for (const auto& [value, word] : run_row_records_detail::kRunWaitStatusWords) {
    if (value == status) return word;
  }
  return "pending";
}

db::DbResult<RunWaitStatus> parse_run_wait_status(std::string_view word) {
  for (const auto& [value, text] : run_row_records_detail::kRunWaitStatusWords) {
    if (text == word) return value;
  }
  return std::unexpected(db::DbError::invalid_parameter(fmt::format("unknown run wait status: {}", word)));
}

bool run_wait_status_is_open(RunWaitStatus status) noexcept {
  return status == RunWaitStatus::pending || status == RunWaitStatus::resolved;
}

db::DbResult<RunWaitRecord> decode_run_wait_row(const db::DbRow& row) {
  RunWaitRecord r;
  HADREL_REPOS_TRY(wait_id, row_get_string_by_name(row, "wait_id"));
  HADREL_REPOS_TRY(run_id, row_get_string_by_name(row, "run_id"));
  HADREL_REPOS_TRY(session_id, row_get_string_by_name(row, "session_id"));
  HADREL_REPOS_TRY(generation, row_get_i64_by_name(row, "generation"));
  HADREL_REPOS_TRY(kind, row_get_string_by_name(row, "kind"));
  HADREL_REPOS_TRY(tool_execution_id, row_get_opt_string_by_name(row, "tool_execution_id"));
  HADREL_REPOS_TRY(assistant_message_id, row_get_opt_string_by_name(row, "assistant_message_id"));
  HADREL_REPOS_TRY(tool_call_id, row_get_string_by_name(row, "tool_call_id"));
  HADREL_REPOS_TRY(action_sha256, row_get_string_by_name(row, "action_sha256"));
  HADREL_REPOS_TRY(request_json, row_get_string_by_name(row, "request_json"));
  HADREL_REPOS_TRY(continuation_json, row_get_string_by_name(row, "continuation_json"));
  HADREL_REPOS_TRY(response_json, row_get_opt_string_by_name(row, "response_json"));
  HADREL_REPOS_TRY(resume_key, row_get_string_by_name(row, "resume_key"));
  HADREL_REPOS_TRY(revision, row_get_i64_by_name(row, "revision"));
  HADREL_REPOS_TRY(fallback_json, row_get_opt_string_by_name(row, "fallback_json"));
  HADREL_REPOS_TRY(deadline_at, row_get_opt_i64_by_name(row, "deadline_at"));
  HADREL_REPOS_TRY(status_word, row_get_string_by_name(row, "status"));
  HADREL_REPOS_TRY(status, parse_run_wait_status(status_word));
  HADREL_REPOS_TRY(lease_owner, row_get_opt_string_by_name(row, "lease_owner"));
  HADREL_REPOS_TRY(lease_expires_at, row_get_opt_i64_by_name(row, "lease_expires_at"));
  HADREL_REPOS_TRY(cancel_reason_json, row_get_opt_string_by_name(row, "cancel_reason_json"));
  HADREL_REPOS_TRY(resolved_at, row_get_opt_i64_by_name(row, "resolved_at"));
  HADREL_REPOS_TRY(claimed_at, row_get_opt_i64_by_name(row, "claimed_at"));
  HADREL_REPOS_TRY(completed_at, row_get_opt_i64_by_name(row, "completed_at"));
  HADREL_REPOS_TRY(created_at, row_get_i64_by_name(row, "created_at"));
  HADREL_REPOS_TRY(updated_at, row_get_i64_by_name(row, "updated_at"));
  r.wait_id = std::move(wait_id);
  r.run_id = std::move(run_id);
  r.session_id = std::move(session_id);
  r.generation = generation;
  r.kind = std::move(kind);
  r.tool_execution_id = std::move(tool_execution_id);
  r.assistant_message_id = std::move(assistant_message_id);
  r.tool_call_id = std::move(tool_call_id);
  r.action_sha256 = std::move(action_sha256);
  r.request_json = std::move(request_json);
  r.continuation_json = std::move(continuation_json);
  r.response_json = std::move(response_json);
  r.resume_key = std::move(resume_key);
  r.revision = revision;
  r.fallback_json = std::move(fallback_json);
  r.deadline_at = deadline_at;
  r.status = status;
  r.lease_owner = std::move(lease_owner);
  r.lease_expires_at = lease_expires_at;
  r.cancel_reason_json = std::move(cancel_reason_json);
  r.resolved_at = resolved_at;
  r.claimed_at = claimed_at;
  r.completed_at = completed_at;
  r.created_at = created_at;
  r.updated_at = updated_at;
  return r;
}

db::DbResult<AgentRunIdentity> get_agent_run_identity(db::DbConnection& conn, std::string_view run_id) {
  HADREL_REPOS_TRY(statement, conn.prepare_cached("SELECT session_id, generation FROM agent_runs WHERE run_id = ?"));
  db::DbParams params;
  params.push_back(db::DbValue::text(std::string(run_id)));
  return query_single_row(*statement, std::move(params), [](const db::DbRow& row) -> db::DbResult<AgentRunIdentity> {
    HADREL_REPOS_TRY(session_id, row.get_string(0));
    HADREL_REPOS_TRY(generation, row.get_i64(1));
    return AgentRunIdentity{std::move(session_id), generation};
  });
}

std::vector<AgentTaskRecord> select_active_agent_tasks(const std::vector<AgentTaskRecord>& tasks,
                                                       std::int64_t since) {
  std::vector<AgentTaskRecord> kept;
  for (const auto& task : tasks) {
    const bool busy = task.status == "in_progress" || task.status == "blocked";
    const bool fresh_open = task.status == "open" && task.created_at >= since;
    if (busy || fresh_open) kept.push_back(task);
  }
  return kept;
}

bool agent_task_id_less(std::string_view a, std::string_view b) {
  // std::vector's ordering is exactly the piecewise rule: the first unequal
  // number decides, and a prefix sorts before its extensions.
  return agent_task_sort_key(a) < agent_task_sort_key(b);
}

db::DbResult<SubagentEventRecord> decode_subagent_event_columns(const db::DbRow& row) {
  SubagentEventRecord e;
  HADREL_REPOS_TRY(seq, row.get_i64(0));
  HADREL_REPOS_TRY(kind, row.get_string(1));
  HADREL_REPOS_TRY(summary, row.get_string(2));
  HADREL_REPOS_TRY(created_at, row.get_i64(3));
  HADREL_REPOS_TRY(tool_name, row.get_opt_string(4));
  HADREL_REPOS_TRY(call_id, row.get_opt_string(5));
  HADREL_REPOS_TRY(is_error, row.get_opt_i64(6));
  HADREL_REPOS_TRY(status_code, row.get_opt_string(7));
  e.seq = seq;
  e.kind = std::move(kind);
  e.summary = std::move(summary);
  e.created_at = created_at;
  e.tool_name = std::move(tool_name);
  e.call_id = std::move(call_id);
  if (is_error) e.is_error = *is_error != 0;
  e.status_code = std::move(status_code);
  return e;
}

db::DbResult<std::vector<db::DbResult<SubagentEventRecord>>> list_subagent_event_rows(db::DbStatement& statement,
                                                                                     std::string_view sub_run_id,
                                                                                     std::string_view session_id) {
  db::DbParams params;
  params.push_back(db::DbValue::text(std::string(sub_run_id)));
  params.push_back(db::DbValue::text(std::string(session_id)));
  return query_all_rows(statement, std::move(params), decode_subagent_event_columns);
}

}  // namespace hadrel::repos
