// Guards and texts around single calls: the write repeat guard that stops a
// model calling the same effectful tool with the same arguments again and
// again, the doom-loop stop, the text for a permission request that timed
// out, and the interruption fill that gives every unanswered call of an
// interrupted turn its explicit result.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <hadrel_lib/agent/run/run_task_state.hpp>
#include <hadrel_lib/agent/run/tool_outcome_recording.hpp>

namespace hadrel::app::agent_run {

inline constexpr std::string_view kInterruptedToolResult = "[系统] 工具调用已中断（用户停止或运行取消）。";
inline constexpr std::string_view kRepeatAdvisoryNote =
    "检测到连续以相同参数调用写操作（疑似死循环）。请换思路，不要再以同样参数重试。";

// The signature the turn facts keep for a call: the tool name, a newline and the raw arguments.
std::string repeat_signature(std::string_view tool_name, std::string_view argument_text);

// Records the call's signature (newest last) in the run's turn facts.
void record_repeat_signature(TurnFacts& facts, std::string_view tool_name, std::string_view argument_text);

// A stop after three identical consecutive signatures of a call that is
// neither exempt nor read-only; with enforcement off or advisory mode on the
// advisory note is added once instead. The newest signature is the call's own.
std::optional<RunStop> check_repeat(RegularTaskState& state, std::string_view tool_name, std::string_view argument_text);

// LOOP_REPEAT with the message and reason "doom_loop".
RunStop doom_loop_stop(std::string message);

// "权限确认超时（{} 分钟），未执行该工具。" with 10 for a long wait and 1
// otherwise, followed by the advice sentence unless it is left out.
std::string permission_timeout_text(bool long_wait, bool without_advice);

// Records the interrupted result for every call of the assistant message that
// has none, in order; a call whose recording failed is reported on standard
// error and stays unanswered. Returns the ids that were filled.
boost::asio::awaitable<std::vector<std::string>> fill_interrupted(const RegularTaskState& state,
                                                                  const std::vector<llm::LlmToolCall>& calls,
                                                                  const std::set<std::string>& answered);

}  // namespace hadrel::app::agent_run
