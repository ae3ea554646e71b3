#include <hadrel_repos/tool_executions.hpp>

#include <hadrel_repos/row_readers.hpp>
#include <hadrel_util/clock.hpp>

#include <utility>

#include "repo_support.hpp"

namespace hadrel::repos {

namespace tool_executions_detail {

// The vocabularies' own "unknown <Type>: <word>" text as an InvalidParameter error.
template <class T>
db::DbResult<T> vocabulary_result(std::expected<T, types::UnknownWordError> parsed) {
  if (!parsed) return std::unexpected(db::DbError::invalid_parameter(std::move(parsed.error().message)));
  return *parsed;
}

db::DbError refused(std::string_view text) { return db::DbError::invalid_parameter(std::string(text)); }

// Same state asked for again: only the identical receipt is a repeat.
bool is_same_receipt(const ToolExecutionRecord& row, std::string_view error_message) {
  return row.error_code == kDomainOutcomeErrorCode && row.error_message.has_value() &&
         *row.error_message == error_message;
}

// A domain failure settles a running call as failed or unknown, or gives up on
// a retryable failure as unknown. Other targets would record a failure under a
// state that says otherwise (succeeded, ready, ...), so they are refused.
bool domain_failure_move_allowed(ToolExecutionState from, ToolExecutionState to) {
  if (to != ToolExecutionState::failed && to != ToolExecutionState::unknown) return false;
  if (from == ToolExecutionState::dispatching) return true;
  return from == ToolExecutionState::failed_retryable && to == ToolExecutionState::unknown;
}

}  // namespace tool_executions_detail

std::string_view tool_execution_state_name(ToolExecutionState state) noexcept { return types::word_of(state); }

bool tool_execution_state_is_terminal(ToolExecutionState state) noexcept {
  switch (state) {
    case ToolExecutionState::succeeded:
    case ToolExecutionState::failed:
    case ToolExecutionState::unknown:
    case ToolExecutionState::cancelled:
      return true;
    default:
      return false;
  }
}

db::DbResult<ToolExecutionRecord> decode_tool_execution_row(const db::DbRow& row) {
  using tool_executions_detail::vocabulary_result;
  HADREL_REPOS_TRY(effect_text, row_get_string_by_name(row, "effect_class"));
  HADREL_REPOS_TRY(retry_text, row_get_string_by_name(row, "retry_class"));
  HADREL_REPOS_TRY(initial_text, row_get_string_by_name(row, "initial_status"));
  HADREL_REPOS_TRY(status_text, row_get_string_by_name(row, "status"));
  ToolExecutionRecord r;
  HADREL_REPOS_TRY(id, row_get_string_by_name(row, "id"));
  HADREL_REPOS_TRY(run_id, row_get_string_by_name(row, "run_id"));
  HADREL_REPOS_TRY(session_id, row_get_string_by_name(row, "session_id"));
  HADREL_REPOS_TRY(generation, row_get_i64_by_name(row, "generation"));
  HADREL_REPOS_TRY(assistant_message_id, row_get_opt_string_by_name(row, "assistant_message_id"));
  HADREL_REPOS_TRY(tool_call_id, row_get_string_by_name(row, "tool_call_id"));
  HADREL_REPOS_TRY(tool_name, row_get_string_by_name(row, "tool_name"));
  HADREL_REPOS_TRY(action_sha256, row_get_string_by_name(row, "action_sha256"));
  HADREL_REPOS_TRY(payload_json, row_get_string_by_name(row, "payload_json"));
  HADREL_REPOS_TRY(effect_class, vocabulary_result(types::parse_effect_class(effect_text)));
  HADREL_REPOS_TRY(retry_class, vocabulary_result(types::parse_retry_class(retry_text)));
  HADREL_REPOS_TRY(idempotency_scope, row_get_string_by_name(row, "idempotency_scope"));
  HADREL_REPOS_TRY(idempotency_key, row_get_string_by_name(row, "idempotency_key"));
  HADREL_REPOS_TRY(initial_status, vocabulary_result(types::parse_tool_execution_state(initial_text)));
  HADREL_REPOS_TRY(status, vocabulary_result(types::parse_tool_execution_state(status_text)));
  HADREL_REPOS_TRY(revision, row_get_i64_by_name(row, "revision"));
  HADREL_REPOS_TRY(attempts, row_get_i64_by_name(row, "attempts"));
  HADREL_REPOS_TRY(lease_owner, row_get_opt_string_by_name(row, "lease_owner"));
  HADREL_REPOS_TRY(lease_expires_at, row_get_opt_i64_by_name(row, "lease_expires_at"));
  HADREL_REPOS_TRY(result_json, row_get_opt_string_by_name(row, "result_json"));
  HADREL_REPOS_TRY(receipt_json, row_get_opt_string_by_name(row, "receipt_json"));
  HADREL_REPOS_TRY(error_code, row_get_opt_string_by_name(row, "error_code"));
  HADREL_REPOS_TRY(error_message, row_get_opt_string_by_name(row, "error_message"));
  HADREL_REPOS_TRY(started_at, row_get_opt_i64_by_name(row, "started_at"));
  HADREL_REPOS_TRY(completed_at, row_get_opt_i64_by_name(row, "completed_at"));
  HADREL_REPOS_TRY(created_at, row_get_i64_by_name(row, "created_at"));
  HADREL_REPOS_TRY(updated_at, row_get_i64_by_name(row, "updated_at"));
  r.id = std::move(id);
  r.run_id = std::move(run_id);
  r.session_id = std::move(session_id);
  r.generation = generation;
  r.assistant_message_id = std::move(assistant_message_id);
  r.tool_call_id = std::move(tool_call_id);
  r.tool_name = std::move(tool_name);
  r.action_sha256 = std::move(action_sha256);
  r.payload_json = std::move(payload_json);
  r.effect_class = effect_class;
  r.retry_class = retry_class;
  r.idempotency_scope = std::move(idempotency_scope);
  r.idempotency_key = std::move(idempotency_key);
  r.initial_status = initial_status;
  r.status = status;
  r.revision = revision;
  r.attempts = attempts;
  r.lease_owner = std::move(lease_owner);
  r.lease_expires_at = lease_expires_at;
  r.result_json = std::move(result_json);
  r.receipt_json = std::move(receipt_json);
  r.error_code = std::move(error_code);
  r.error_message = std::move(error_message);
  r.started_at = started_at;
  r.completed_at = completed_at;
  r.created_at = created_at;
  r.updated_at = updated_at;
  return r;
}

db::DbResult<std::optional<ToolExecutionRecord>> get_tool_execution(db::DbConnection& conn,
                                                                    std::string_view execution_id) {
  return repo_support::read_single_row(conn, "SELECT * FROM tool_executions WHERE id = ?",
                                       db::db_params(execution_id), decode_tool_execution_row);
}

db::DbResult<std::optional<ToolExecutionRecord>> find_tool_execution_by_call(db::DbConnection& conn,
                                                                             std::string_view run_id,
                                                                             std::string_view tool_call_id) {
  return repo_support::read_single_row(conn, "SELECT * FROM tool_executions WHERE run_id = ? AND tool_call_id = ?",
                                       db::db_params(run_id, tool_call_id), decode_tool_execution_row);
}

db::DbResult<std::optional<ToolExecutionRecord>> find_tool_execution_by_idempotency(
    db::DbConnection& conn, std::string_view idempotency_scope, std::string_view idempotency_key) {
  return repo_support::read_single_row(
      conn, "SELECT * FROM tool_executions WHERE idempotency_scope = ? AND idempotency_key = ?",
      db::db_params(idempotency_scope, idempotency_key), decode_tool_execution_row);
}

db::DbResult<ToolExecutionRecord> record_tool_execution_domain_failure(db::DbConnection& conn,
                                                                       std::string_view execution_id,
                                                                       std::int64_t expected_revision,
                                                                       ToolExecutionState target,
                                                                       std::string_view error_message,
                                                                       std::optional<std::string_view> result_json) {
  using namespace tool_executions_detail;
  HADREL_REPOS_TRY(found, get_tool_execution(conn, execution_id));
  if (!found) return std::unexpected(db::DbError::not_found());
  const ToolExecutionRecord& row = *found;
  if (target == row.status) {
    if (is_same_receipt(row, error_message)) return row;
    return std::unexpected(refused("tool execution failure receipt is immutable"));
  }
  if (tool_execution_state_is_terminal(row.status)) {
    return std::unexpected(refused("terminal tool execution state is immutable"));
  }
  if (!domain_failure_move_allowed(row.status, target)) {
    return std::unexpected(refused("tool execution transition is not allowed"));
  }
  const std::int64_t now = util::now_unix_ms();
  HADREL_REPOS_TRY(changed, conn.execute_cached_with(
      "UPDATE tool_executions SET status = ?, revision = revision + 1, lease_owner = NULL, "
      "lease_expires_at = NULL, error_code = ?, error_message = ?, result_json = ?, completed_at = ?, "
      "updated_at = ? WHERE id = ? AND revision = ? AND status = ?",
      tool_execution_state_name(target), kDomainOutcomeErrorCode, error_message, result_json, now, now,
      execution_id, expected_revision, tool_execution_state_name(row.status)));
  if (changed != 1) return std::unexpected(refused("tool execution revision or state conflict"));
  HADREL_REPOS_TRY(after, get_tool_execution(conn, execution_id));
  if (!after) return std::unexpected(db::DbError::message("transitioned execution must remain visible"));
  return std::move(*after);
}

bool tool_execution_matches_plan(const ToolExecutionRecord& record, const NewToolExecution& plan) noexcept {
  return record.run_id == plan.run_id && record.session_id == plan.session_id && record.tool_name == plan.tool_name &&
         record.action_sha256 == plan.action_sha256 && record.payload_json == plan.payload_json &&
         record.effect_class == plan.effect_class && record.retry_class == plan.retry_class &&
         record.idempotency_scope == plan.idempotency_scope && record.idempotency_key == plan.idempotency_key &&
         record.initial_status == plan.initial_status;
}

}  // namespace hadrel::repos
