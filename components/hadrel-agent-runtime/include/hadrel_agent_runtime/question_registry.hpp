// The live side of questions to the user: the process-wide registries of
// pending questions, their bindings to durable `run_waits` rows and the
// per-session question order; answers from the desktop shell and from IM
// replies; the end of a live wait; the ask_user time-outs.
//
// Safe for concurrent use. Each registry has its own lock, held only for its
// map operation, never across database work or a send. Functions that reach
// the database block the calling thread (and may sleep between retries).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include <hadrel_agent_runtime/durable_question.hpp>
#include <hadrel_agent_runtime/reply_cell.hpp>

namespace hadrel::agent_runtime {

struct QuestionRequestEvent;

inline constexpr std::uint64_t kAskUserDefaultTimeoutMs = 120'000;

// What the asking call keeps: it waits on `receiver` for the answer text.
struct PendingQuestionHandle {
  std::string request_id;
  std::string session_id;
  ReplyReceiver<std::string> receiver;
};

// Where the durable record of a live question lives.
struct QuestionBinding {
  std::string database_path;
  std::string wait_id;
  std::string session_id;
};

// Registers the question (an earlier entry under the same id is dropped, its
// receiver sees the cell closed) and makes it the session's latest question.
PendingQuestionHandle register_pending_question(std::string request_id, std::string session_id);
// Removes the pending entry and the id from the session's list.
void cancel_pending_question(std::string_view request_id, std::string_view session_id);
// Binds a live question to its durable row; answers then go through that row first.
void bind_question(std::string request_id, QuestionBinding binding);

// Keeps the JSON of a published question_request with its pending entry (when
// the entry exists and its receiver is still there), for the interaction state.
void record_question_request_payload(const QuestionRequestEvent& event);

// The shell's answer: true when the question was pending and the answer was
// handed over (durably accepted first when the question is bound); false when
// nothing is pending under the id or the durable record refused the answer
// (logged; the question then stays pending).
bool submit_question_answer(std::string_view request_id, std::string_view answer,
                            const QuestionRetryPause& pause = {});
// An IM reply taken as the answer to the session's latest question; false when
// none is pending or the session's latest approval is still open.
bool answer_latest_question_from_reply(std::string_view session_id, std::string_view reply);

// Ends the durable side of a live wait once the asking call stops waiting.
// Without a binding, or when answered live: no answer. Cancelled: the wait is
// cancelled ("cancelled"). Timed out: an answer already recorded durably is
// returned; otherwise the wait is cancelled ("live_timeout") and the run moved
// back to running. Failures are database error texts.
std::expected<std::optional<std::string>, std::string> finish_live_question_wait(std::string_view request_id,
                                                                                 bool answered, bool cancelled);

// The session's open questions in list order, and the stored event JSON of
// those that have one.
struct OpenSessionQuestions {
  std::vector<std::string> request_ids;
  std::vector<nlohmann::json> payloads;
};
OpenSessionQuestions open_session_questions(std::string_view session_id);

// HADREL_ASK_USER_TIMEOUT_SECS, clamped to 10...600 seconds, in milliseconds;
// 120000 when unset or not a plain unsigned number (an optional "+" allowed).
std::uint64_t ask_user_timeout_ms();
std::uint64_t ask_user_timeout_ms_from(std::optional<std::string_view> value);
// The bound of the live wait: the time-out for unattended runs; for others
// HADREL_BENCH_ASK_USER_DEADLINE_SECS read the same way, none when unset or invalid.
std::optional<std::uint64_t> ask_user_deadline_ms(bool unattended);
std::optional<std::uint64_t> ask_user_deadline_ms_from(bool unattended, std::optional<std::string_view> timeout_value,
                                                       std::optional<std::string_view> bench_value);

}  // namespace hadrel::agent_runtime
