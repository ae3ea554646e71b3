// The durable record of a question a run asks the user: the `run_waits` row
// of kind "ask_user_answer_v1", created together with the run's move to
// waiting_user, and the check that a stored question still matches its run,
// assistant message and tool call.
//
// Stateless functions over a caller-owned connection (one thread at a time).
// Every call blocks on SQL and may sleep between retries while the store is
// busy: asynchronous callers run them on the blocking pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <hadrel_db/connection.hpp>
#include <hadrel_db/db_error.hpp>
#include <hadrel_repos/message_record.hpp>
#include <hadrel_repos/run_row_records.hpp>

namespace hadrel::agent_runtime {

inline constexpr std::string_view kAskUserWaitKind = "ask_user_answer_v1";
// How long a question stays answerable on the live path: 24 hours.
inline constexpr std::int64_t kAskUserWaitLifetimeMs = 86'400'000;
inline constexpr std::string_view kQuestionLiveLeaseOwner = "question-live-v1";
inline constexpr std::string_view kQuestionRecoveryLeaseOwner = "question-recovery-v1";
// Attempts of a question transaction while the store is busy.
inline constexpr int kQuestionTransactionAttempts = 32;

// The input of create_question_wait.
struct NewRunWait {
  std::string run_id{};
  std::string session_id{};
  std::int64_t generation = 0;
  std::string kind{};
  std::string tool_call_id{};
  std::string action_sha256{};
  std::string request_json{};
  std::string continuation_json{};
  std::string resume_key{};
  std::optional<std::string> tool_execution_id{};
  std::optional<std::string> assistant_message_id{};
  std::optional<std::string> fallback_json{};
  std::optional<std::int64_t> deadline_at{};
};

// What a stored question resumes from; written with its keys in this order.
struct QuestionContinuation {
  std::uint64_t schema_version = 1;
  std::string kind{};
  std::string request_id{};            // equal to the wait's resume key
  std::string assistant_message_id{};  // the message carrying the ask_user call
  std::string action_sha256{};         // the hash of that call's argument text

  bool operator==(const QuestionContinuation&) const = default;
};

// {"schemaVersion":1,"kind":...,"requestId":...,"assistantMessageId":...,"actionSha256":...}
std::string serialize_continuation(const QuestionContinuation& continuation);
// The object form (the five keys, others ignored) or the positional array of
// the five values; none for any other shape.
std::optional<QuestionContinuation> parse_continuation(std::string_view text);

// Lower-case hex SHA-256 of the argument text, byte for byte.
std::string hash_tool_arguments(std::string_view arguments);
// The assistant message with this id, searching from the newest; none when absent.
const repos::MessageRecord* find_last_assistant_message(const std::vector<repos::MessageRecord>& messages,
                                                        std::string_view message_id);
// now + 24 hours, saturating at the largest value.
std::int64_t ask_user_wait_deadline(std::int64_t now_ms) noexcept;

// How the retry loops wait between attempts; the default sleeps the thread.
using QuestionRetryPause = std::function<void(std::chrono::milliseconds)>;

// Records the question and moves the run to waiting_user in one transaction
// (BEGIN IMMEDIATE, retried while busy, pausing 3, 5, ... 63 ms). A row that
// already exists for the resume key, or for the run and tool call, is read
// back instead and must match the input. Errors (invalid parameter):
//   "run wait immutable identity is incomplete"
//   "run wait run/session/generation identity mismatch"
//   "run wait tool execution identity mismatch"
//   "run wait identity conflict"
//   "run wait immutable action changed"
//   "durable question wait transition rejected: run state or generation changed"
// and every database error of the run's compare-and-set, unchanged.
db::DbResult<repos::RunWaitRecord> create_question_wait(db::DbConnection& conn, const NewRunWait& wait,
                                                        std::int64_t state_version, std::string_view request_id,
                                                        const QuestionRetryPause& pause = {});

// The stored question's continuation when it still matches its run, message
// and tool call; otherwise one of the fixed messages ("unsupported question
// continuation", "question continuation identity mismatch", "question run
// missing", "stale question generation", "question run already ended",
// "question message missing", "question tool call missing", "question tool
// call changed") or a database error's text.
std::expected<QuestionContinuation, std::string> validate_question_continuation(db::DbConnection& conn,
                                                                                const repos::RunWaitRecord& wait);

// The wait whose resume key is `resume_key`, or none.
db::DbResult<std::optional<repos::RunWaitRecord>> get_run_wait_by_resume_key(db::DbConnection& conn,
                                                                             std::string_view resume_key);

}  // namespace hadrel::agent_runtime
