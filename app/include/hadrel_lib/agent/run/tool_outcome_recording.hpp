// Making a tool outcome durable before the run goes on: the `tool` message of
// the session, the completion of the durable question an `ask_user` call was
// waiting on, the structured failure fact of a failed call (durable-ledger
// runs only; the first one becomes the run's primary cause), and last the
// `tool_result` event. A failure here stops further dispatch of the run: a
// conversation whose calls and results no longer pair up cannot go back to
// the model.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include <hadrel_lib/agent/run/run_task_state.hpp>

namespace hadrel::app::agent_run {

// What ends a run or its dispatch: a code, the message for the model or the
// user, a reason word and an optional detail.
struct RunStop {
  std::string code;
  std::string message;
  std::string reason;
  std::optional<std::string> detail;
  bool operator==(const RunStop&) const = default;
};

inline constexpr std::string_view kToolOutcomePersistFailed = "TOOL_OUTCOME_PERSIST_FAILED";

// The tool message row, the ask_user wait completion, the failure fact and
// the tool_result event, in this order. Errors are stops with code
// TOOL_OUTCOME_PERSIST_FAILED: the database error's text for the message and
// the question, "持久化工具 `{}`（call_id={}）结构化失败事实失败，已停止后续调度以避免上下文配对损坏"
// for the failure fact.
boost::asio::awaitable<std::expected<void, RunStop>> record_tool_outcome(const RegularTaskState& state,
                                                                         std::string call_id, std::string tool_name,
                                                                         std::string result_text, bool failed);

}  // namespace hadrel::app::agent_run
