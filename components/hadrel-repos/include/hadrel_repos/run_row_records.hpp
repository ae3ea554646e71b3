// Row records of the run tables that have no repository of their own here
// (durable waits), the two generic read shapes the repositories wrap around
// their row decoders, the run identity lookup, and the task-tree helpers
// (active-task selection, tree order of task ids).
//
// Decoders and task helpers are pure and thread-safe. Functions that take a
// statement or a connection block on SQL on the calling thread and follow the
// one-thread-at-a-time rule of their connection.
#pragma once

#include <hadrel_db/connection.hpp>
#include <hadrel_db/db_error.hpp>
#include <hadrel_db/row.hpp>
#include <hadrel_db/statement.hpp>
#include <hadrel_repos/agent_task_tree.hpp>
#include <hadrel_repos/subagent_runs.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace hadrel::repos {

// Declaration order matters: the first two are the states a wait can still
// be cancelled from.
enum class RunWaitStatus { pending, resolved, claimed, completed, expired, cancelled };

// The stored word, e.g. "cancelled".
std::string_view run_wait_status_text(RunWaitStatus status) noexcept;
// Exact match (case counts, no trimming); InvalidParameter
// "unknown run wait status: <word>" otherwise.
db::DbResult<RunWaitStatus> parse_run_wait_status(std::string_view word);
// pending or resolved.
bool run_wait_status_is_open(RunWaitStatus status) noexcept;

// One `run_waits` row. JSON columns are kept as stored text.
struct RunWaitRecord {
  std::string wait_id{};
  std::string run_id{};
  std::string session_id{};
  std::int64_t generation = 0;  // the run generation the wait belongs to
  std::string kind{};           // e.g. "ask_user_answer_v1"
  std::optional<std::string> tool_execution_id{};
  std::optional<std::string> assistant_message_id{};
  std::string tool_call_id{};
  std::string action_sha256{};
  std::string request_json{};
  std::string continuation_json{};
  std::optional<std::string> response_json{};
  std::string resume_key{};
  std::int64_t revision = 0;  // compare-and-set counter, +1 on every transition
  std::optional<std::string> fallback_json{};
  std::optional<std::int64_t> deadline_at{};
  RunWaitStatus status = RunWaitStatus::pending;
  std::optional<std::string> lease_owner{};
  std::optional<std::int64_t> lease_expires_at{};
  std::optional<std::string> cancel_reason_json{};
  std::optional<std::int64_t> resolved_at{};
  std::optional<std::int64_t> claimed_at{};
  std::optional<std::int64_t> completed_at{};
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;

  bool operator==(const RunWaitRecord&) const = default;
};

// Reads the columns by name in the record's order; the status word is parsed
// as soon as it is read. The first failure is the row's error.
db::DbResult<RunWaitRecord> decode_run_wait_row(const db::DbRow& row);

// The session and current generation of a run.
struct AgentRunIdentity {
  std::string session_id{};
  std::int64_t generation = 0;

  bool operator==(const AgentRunIdentity&) const = default;
};

// NotFound when no run has this id.
db::DbResult<AgentRunIdentity> get_agent_run_identity(db::DbConnection& conn, std::string_view run_id);

// In list order: every task in progress or blocked, and the open tasks created
// at or after `since`.
std::vector<AgentTaskRecord> select_active_agent_tasks(const std::vector<AgentTaskRecord>& tasks, std::int64_t since);

// Tree order of task ids: numbers after the leading "T"s, split at ".",
// compared as numbers piece by piece; a prefix sorts first.
bool agent_task_id_less(std::string_view a, std::string_view b);

// One `subagent_events` row read by position from
// "SELECT seq,kind,summary,created_at,tool_name,call_id,is_error,status_code ...".
db::DbResult<SubagentEventRecord> decode_subagent_event_columns(const db::DbRow& row);

// ---- generic read shapes ----

template <class Decode>
using DecodedRecordOf = typename std::invoke_result_t<Decode&, const db::DbRow&>::value_type;

// Binds `params` in order, runs the statement and decodes its first row; no
// row is NotFound. Further rows are not read.
template <class Decode>
db::DbResult<DecodedRecordOf<Decode>> query_single_row(db::DbStatement& statement, db::DbParams params,
                                                       Decode&& decode) {
  if (auto started = statement.query(std::move(params)); !started) return std::unexpected(std::move(started.error()));
  auto row = statement.next_row();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::unexpected(db::DbError::not_found());
  return decode(static_cast<const db::DbRow&>(**row));
}

// Every row decoded, in row order, each result kept. A failure to run or to
// step ends the read at once and is the result.
template <class Decode>
db::DbResult<std::vector<db::DbResult<DecodedRecordOf<Decode>>>> query_all_rows(db::DbStatement& statement,
                                                                               db::DbParams params, Decode&& decode) {
  if (auto started = statement.query(std::move(params)); !started) return std::unexpected(std::move(started.error()));
  std::vector<db::DbResult<DecodedRecordOf<Decode>>> out;
  for (;;) {
    auto row = statement.next_row();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) break;
    out.push_back(decode(static_cast<const db::DbRow&>(**row)));
  }
  return out;
}

// All records, or the first per-row error in row order.
template <class T>
db::DbResult<std::vector<T>> collect_row_results(std::vector<db::DbResult<T>> results) {
  std::vector<T> out;
  out.reserve(results.size());
  for (auto& result : results) {
    if (!result) return std::unexpected(std::move(result.error()));
    out.push_back(std::move(*result));
  }
  return out;
}

// NotFound, and only NotFound, becomes absent.
template <class T>
db::DbResult<std::optional<T>> not_found_as_absent(db::DbResult<T> result) {
  if (result) return std::optional<T>{std::move(*result)};
  if (result.error().kind() == db::DbErrorKind::NotFound) return std::optional<T>{};
  return std::unexpected(std::move(result.error()));
}

// The all-rows read of a sub-agent's events with the statement above, bound
// to (sub_run_id, session_id).
db::DbResult<std::vector<db::DbResult<SubagentEventRecord>>> list_subagent_event_rows(db::DbStatement& statement,
                                                                                     std::string_view sub_run_id,
                                                                                     std::string_view session_id);

}  // namespace hadrel::repos
