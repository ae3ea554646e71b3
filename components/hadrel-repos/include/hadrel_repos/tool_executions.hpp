// The tool execution ledger (`tool_executions`): the decoded row, the lookups
// the dispatch pipeline reads, the identity comparison of a stored row with a
// planned call, and the move that records a failed domain outcome. Inserting,
// claiming, lease expiry and success are written by the pipeline itself.
//
// Stateless functions over a caller-owned connection; thread-safe as far as
// each connection is used by one thread at a time. Every call that takes a
// connection blocks on SQL on the calling thread: asynchronous callers run
// them on the blocking pool.
#pragma once

#include <hadrel_db/connection.hpp>
#include <hadrel_db/db_error.hpp>
#include <hadrel_db/row.hpp>
#include <hadrel_types/shared_enums.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace hadrel::repos {

using types::EffectClass;
using types::RetryClass;
using types::ToolExecutionState;

// The error code stored with every recorded domain failure.
inline constexpr std::string_view kDomainOutcomeErrorCode = "DOMAIN_OUTCOME_ERROR";

// One `tool_executions` row.
struct ToolExecutionRecord {
  std::string id{};
  std::string run_id{};
  std::string session_id{};
  std::int64_t generation = 0;
  std::optional<std::string> assistant_message_id{};
  std::string tool_call_id{};
  std::string tool_name{};
  std::string action_sha256{};
  std::string payload_json{};
  EffectClass effect_class = EffectClass::unknown;
  RetryClass retry_class = RetryClass::never;
  std::string idempotency_scope{};
  std::string idempotency_key{};
  ToolExecutionState initial_status = ToolExecutionState::planned;
  ToolExecutionState status = ToolExecutionState::planned;
  std::int64_t revision = 0;
  std::int64_t attempts = 0;
  std::optional<std::string> lease_owner{};
  std::optional<std::int64_t> lease_expires_at{};
  std::optional<std::string> result_json{};
  std::optional<std::string> receipt_json{};
  std::optional<std::string> error_code{};
  std::optional<std::string> error_message{};
  std::optional<std::int64_t> started_at{};
  std::optional<std::int64_t> completed_at{};
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;

  bool operator==(const ToolExecutionRecord&) const = default;
};

// The execution the dispatch pipeline plans to record for one tool call.
struct NewToolExecution {
  std::string run_id{};
  std::string session_id{};
  std::int64_t generation = 0;
  std::optional<std::string> assistant_message_id{};
  std::string tool_call_id{};
  std::string tool_name{};
  std::string action_sha256{};
  std::string payload_json{};
  EffectClass effect_class = EffectClass::unknown;
  RetryClass retry_class = RetryClass::never;
  std::string idempotency_scope{};
  std::string idempotency_key{};
  ToolExecutionState initial_status = ToolExecutionState::planned;
};

// The stored word of a state, e.g. "failed_retryable".
std::string_view tool_execution_state_name(ToolExecutionState state) noexcept;

// succeeded, failed, unknown, cancelled.
bool tool_execution_state_is_terminal(ToolExecutionState state) noexcept;

// Decodes by column name. A state, effect or retry word outside its vocabulary
// is InvalidParameter "unknown ToolExecutionState: <word>" (EffectClass,
// RetryClass likewise); the first failure is the error.
db::DbResult<ToolExecutionRecord> decode_tool_execution_row(const db::DbRow& row);

// Single-row reads: absent when no row matches.
db::DbResult<std::optional<ToolExecutionRecord>> get_tool_execution(db::DbConnection& conn,
                                                                    std::string_view execution_id);
db::DbResult<std::optional<ToolExecutionRecord>> find_tool_execution_by_call(db::DbConnection& conn,
                                                                             std::string_view run_id,
                                                                             std::string_view tool_call_id);
db::DbResult<std::optional<ToolExecutionRecord>> find_tool_execution_by_idempotency(
    db::DbConnection& conn, std::string_view idempotency_scope, std::string_view idempotency_key);

// Settles a dispatching row as failed or unknown, or a failed_retryable row as
// unknown, with error code DOMAIN_OUTCOME_ERROR, `error_message` and
// `result_json`; clears the lease, sets completed_at and adds 1 to revision.
// The UPDATE is a compare-and-set on `expected_revision` and the state read;
// no transaction is opened. Repeating a recorded failure with the same state
// and message returns the row unchanged. Returns the row after the call.
// Errors (InvalidParameter unless noted):
//   NotFound                                         no row with this id
//   "tool execution failure receipt is immutable"    same state, other receipt
//   "terminal tool execution state is immutable"     row already terminal
//   "tool execution transition is not allowed"       any other move
//   "tool execution revision or state conflict"      lost the compare-and-set
//   Message "transitioned execution must remain visible"  row gone after the move
db::DbResult<ToolExecutionRecord> record_tool_execution_domain_failure(db::DbConnection& conn,
                                                                       std::string_view execution_id,
                                                                       std::int64_t expected_revision,
                                                                       ToolExecutionState target,
                                                                       std::string_view error_message,
                                                                       std::optional<std::string_view> result_json);

// True when the stored row is the same action as the plan: equal run_id,
// session_id, tool_name, action_sha256, payload_json (byte for byte),
// effect_class, retry_class, idempotency_scope, idempotency_key and
// initial_status. Pure.
bool tool_execution_matches_plan(const ToolExecutionRecord& record, const NewToolExecution& plan) noexcept;

}  // namespace hadrel::repos
