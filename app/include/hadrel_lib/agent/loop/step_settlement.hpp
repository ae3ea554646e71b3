// The settlement of one model step: the facts of the step go to the stop
// decision, the decision is recorded as a "turn_stop" observation and applied
// (a continuation nudge queued for the next request, or a stop), and a stop
// with pending work used up waits for the run's pending child runs and jobs.
// REQUIRES external synchronization (the run's task).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <hadrel_lib/agent/loop/loop_state.hpp>

namespace hadrel::app::agent_loop {

// The newest user-authored message, trimmed and stripped of trailing closing
// marks, is exactly "继续", "continue" in any ASCII case, or ends with "?",
// "？" or "吗".
bool user_turn_asks_question(const std::vector<repos::MessageRecord>& messages);

// The newest user-authored request asks to produce an office document (and
// not only to explain one) and carries no "/short" or "/draft" word nor the
// office short-path hint.
bool office_pptx_guidance_needed(const std::vector<repos::MessageRecord>& messages);

// Delivered files that count: no internal support file, no "qa" component, a
// "work" component only for documents, no hidden area, no code, no intermediate image.
std::uint32_t count_delivered_files(const std::vector<std::string>& paths);

// The stop decision's input for the step.
agent_core::StopEvaluationInput gather_turn_stop_facts(LoopState& state, const StepCompletion& step,
                                                       bool finish_just_settled);

// "等待后台子任务超时，仍有 N 个任务未结算" and "后台子任务 <id> 失败：<error>" with their codes.
LoopFailure pending_child_timeout(std::uint32_t still_pending);
LoopFailure pending_child_failed(std::string_view child_id, std::string_view error);

boost::asio::awaitable<SettlementResult> settle_step(LoopState& state, const StepCompletion& step,
                                                     bool finish_just_settled);

}  // namespace hadrel::app::agent_loop
