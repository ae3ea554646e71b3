// The run waits repository (`run_waits`): reading a durable wait by id or by
// its tool call, and the compare-and-set cancellation of a wait that is still
// open, plus the two error helpers the durable-question code shares.
//
// Stateless functions over a caller-owned connection; thread-safe as far as
// each connection is used by one thread at a time. Every call blocks on SQL,
// and cancel_run_wait may sleep up to about a second on the calling thread
// while the store is busy: asynchronous callers run them on the blocking pool.
#pragma once

#include <hadrel_db/connection.hpp>
#include <hadrel_db/db_error.hpp>
#include <hadrel_repos/run_row_records.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace hadrel::repos {

// The select list of every read of a wait, in RunWaitRecord order.
inline constexpr std::string_view RUN_WAIT_COLUMNS =
    "wait_id, run_id, session_id, generation, kind, tool_execution_id, assistant_message_id, tool_call_id, "
    "action_sha256, request_json, continuation_json, response_json, resume_key, revision, fallback_json, "
    "deadline_at, status, lease_owner, lease_expires_at, cancel_reason_json, resolved_at, claimed_at, "
    "completed_at, created_at, updated_at";

// Attempts of cancel_run_wait while the store is busy (pauses 1, 3, ... 61 ms).
inline constexpr int kRunWaitCancelAttempts = 32;

// InvalidParameter holding a copy of `message`.
db::DbError invalid_parameter_error(std::string_view message);

// Busy or locked store, or a stale snapshot: worth another attempt.
bool is_retryable_db_error(const db::DbError& error);

// Absent when there is no such wait; a row that does not decode is an error.
db::DbResult<std::optional<RunWaitRecord>> get_run_wait(db::DbConnection& conn, std::string_view wait_id);

// The first wait the engine yields for this run and tool call, or absent.
db::DbResult<std::optional<RunWaitRecord>> find_run_wait_for_tool_call(db::DbConnection& conn,
                                                                       std::string_view run_id,
                                                                       std::string_view tool_call_id);

// How cancel_run_wait waits between attempts; the default sleeps the thread.
using RunWaitRetryPause = std::function<void(std::chrono::milliseconds)>;

// Moves a pending or resolved wait at `expected_revision` to cancelled in one
// transaction and returns it as committed (revision + 1, the reason, and
// completed_at = updated_at = now). Absent when nothing was cancelled: no such
// wait, not open, another revision, or a concurrent change. Errors:
//   InvalidParameter "wait cancellation session is required"  (no database access)
//   InvalidParameter "cross-session wait cancellation rejected"
//   a retryable error still present after kRunWaitCancelAttempts attempts
//   any other database or decoding error, at once
// Every error path has written nothing.
db::DbResult<std::optional<RunWaitRecord>> cancel_run_wait(db::DbConnection& conn, std::string_view wait_id,
                                                           std::string_view session_id,
                                                           std::int64_t expected_revision,
                                                           std::optional<std::string_view> cancel_reason_json);
db::DbResult<std::optional<RunWaitRecord>> cancel_run_wait(db::DbConnection& conn, std::string_view wait_id,
                                                           std::string_view session_id,
                                                           std::int64_t expected_revision,
                                                           std::optional<std::string_view> cancel_reason_json,
                                                           const RunWaitRetryPause& pause);

}  // namespace hadrel::repos
