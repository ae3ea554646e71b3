// The operations the turn loop runs around each model step: storing the
// step's assistant message before any of its tools runs (so no tool side
// effect happens without an audit record, and typed text of "act_ui" calls
// is never stored), the dispatch step that hands the calls to the tool
// dispatch pipeline, closing an open step, and the draft-reset and
// confirming events. REQUIRES external synchronization (the run's task).
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <hadrel_db/db_error.hpp>
#include <hadrel_repos/message_record.hpp>
#include <hadrel_lib/agent/loop/loop_state.hpp>

namespace hadrel::core {
class CoreConnection;
}
namespace hadrel::db {
class DbConnection;
}

namespace hadrel::app::agent_loop {

inline constexpr std::string_view kPersistAssistantFailed =
    "持久化助手消息失败，已停止执行本轮工具以避免产生无审计记录的副作用";
inline constexpr std::string_view kStorageFullMessage =
    "本机磁盘空间不足，无法继续保存本次处理结果。请先清理系统盘或 Tolvane 数据所在磁盘以释放空间，再重试；请保留聊天记录和已生成文件";

// The arguments of an "act_ui" call as they are stored: text and value
// strings become their character counts ("textChars", "valueChars"), the
// first of key, keys and shortcut gives way to "keyboardInputRedacted": true;
// arguments that do not parse become {"actions":"<redacted>"}.
std::string redact_act_ui_arguments(std::string_view arguments);

// "STORAGE_FULL" (category storage_full) with the detail "<context>：<error>"
// for a full disk; otherwise a plain failure with that text.
LoopFailure persist_failure(const db::DbError& error, std::string_view context);

// The assistant message of a step as it is stored (act_ui arguments redacted).
repos::MessageRecord assistant_message_record(const std::string& run_id, const std::string& session_id,
                                              const StepCompletion& step);

// Appends one message to the session in one write on a locked connection; the stored message's id.
db::DbResult<std::string> append_message_now(db::DbConnection& conn, repos::MessageRecord message);

// Appends one message to the session on the run's store; the stored message's id.
boost::asio::awaitable<db::DbResult<std::string>> append_message(std::shared_ptr<core::CoreConnection> store,
                                                               repos::MessageRecord message);

// Appends the assistant message to the session and, when it has visible or
// reasoning text, emits message_final. Returns the stored message id.
boost::asio::awaitable<std::expected<std::string, db::DbError>> store_assistant_message(
    std::shared_ptr<core::CoreConnection> store, std::string run_id, std::string session_id,
    std::shared_ptr<agent_runtime::RunEventSink> sink, const StepCompletion& step);

// Counts the step, then stores its message when the run has a store and run parameters
// (or takes the one its usage row's job stored, see LoopState::stored_step_message).
boost::asio::awaitable<std::expected<void, LoopFailure>> persist_turn_assistant_message(LoopState& state,
                                                                                       const StepCompletion& step);

// message_reset "tool_companion".
void emit_draft_reset(LoopState& state);
// run_phase "confirming" without detail.
void emit_confirming_phase(LoopState& state);

// Clears the step-open flag and, when it was set, fires "step/completed".
boost::asio::awaitable<void> close_open_step(LoopState& state);

// Counts the dispatch, runs the pipeline (or returns the stored outcome) and closes the open step.
boost::asio::awaitable<std::expected<DispatchFlags, LoopFailure>> dispatch_step(LoopState& state,
                                                                               const StepCompletion& step);

// The pipeline of the run's task state, used when no other dispatch is installed.
boost::asio::awaitable<std::expected<DispatchFlags, LoopFailure>> dispatch_with_task_state(
    LoopState& state, const std::vector<llm::LlmToolCall>& calls);

}  // namespace hadrel::app::agent_loop
