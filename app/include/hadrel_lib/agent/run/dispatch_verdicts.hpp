// What the dispatch does with the verdicts of its guards: the run budget and
// the tool-call gate before a call (or a parallel batch admission), and the
// repeat facts and write repeat guard at the call's repeat stage, with the
// loop arbiter and the user's confirmation of a repeated call.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include <hadrel_lib/agent/run/dispatch_working_state.hpp>

namespace hadrel::app::agent_run {

inline constexpr std::string_view kRepeatConfirmDeniedText = "检测到相同参数重复调用，已停止。";

// The arbiter's suspicion for a loop notice: "压缩后" post_compaction, then
// "重复" circuit_repeat, else soft_doom.
std::string_view loop_suspicion_of_notice(std::string_view notice_text);

namespace dispatch_detail {

enum class BudgetAdmission : std::uint8_t { single_call, parallel_batch };

// Proceed, or the dispatch's end (cancelled, stopped with the limit text, failed with a run error).
boost::asio::awaitable<StageEnd> budget_stage(std::shared_ptr<Dispatch> d, std::size_t index, BudgetAdmission admission);

// Proceed, answered (the call has its result), or the dispatch's end.
boost::asio::awaitable<StageEnd> repeat_stage(std::shared_ptr<Dispatch> d, std::size_t index);

}  // namespace dispatch_detail
}  // namespace hadrel::app::agent_run
