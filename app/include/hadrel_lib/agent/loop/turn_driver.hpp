// The turn-loop driver: the run's turn as a loop of steps (sample, store the
// assistant message and dispatch its tool calls, settle the step), then the
// end-of-turn policy (Interrupt and Stop plugin hooks, the verdict record,
// the delivery check, the goal-idle decision, queued input, the leave record
// and the planning settlement). Returns one loop result to the loop set-up;
// the run's terminal row is not written here.
// REQUIRES external synchronization (the run's task).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <hadrel_lib/agent/loop/loop_state.hpp>

namespace hadrel::app::agent_loop {

inline constexpr std::string_view kUnexpectedYield = "完整工作适配器意外让出，未将其视为成功";
inline constexpr std::string_view kRunIncompleteCode = "RUN_INCOMPLETE";
inline constexpr std::string_view kRunIncompleteMessage = "任务尚未结束，可继续未完成工作";
inline constexpr std::string_view kGoalContinuation =
    "【继续完成目标】工作区尚未写出目标格式的非空文件。以 outputs/ 与工具回执为真相，继续调用工具完成原目标。文件落盘即"
    "可交付；不要用 Word/WPS、start、open 或 Start-Process 打开文件来验证，右侧预览由宿主负责。不要把目标缩成这轮能做完"
    "的一小块，不要宣称已完成。";

// A verdict of the turn (0-12) or a turn failure.
using TurnOutcome = std::variant<std::uint8_t, LoopFailure>;

// Verdicts 2, 3, 4, 5, 6 and 9.
bool is_incomplete_verdict(std::uint8_t verdict) noexcept;

// "PPTX_DEPENDENCIES_UNAVAILABLE" for pptx, "OFFICE_DEPENDENCIES_UNAVAILABLE" otherwise.
LoopFailure office_dependencies_error(DeliveryKind kind);

// The leave record of a finish text (schemaVersion, summary, residualRisk,
// unverified, systemResidual, source "finish", updatedAt).
nlohmann::json build_leave_record(std::string_view finish_text, std::int64_t updated_at_ms);

// The step loop alone: the verdict or failure that ended the turn.
boost::asio::awaitable<TurnOutcome> run_turn(LoopState& state);

boost::asio::awaitable<LoopResult> turn_driver(LoopState& state);

}  // namespace hadrel::app::agent_loop
