// The sampling step: one model turn of a run. It checks that the run may go
// on, loads the history, chooses the tools to offer, has the request's context
// assembled, builds the request, calls the model through the stream consumer
// and turns the result into a SampleOutcome: the completion, a request to
// sample again, or an outcome that ends the turn. The steps other parts own
// (pause gate, model phases, budget gate, notes and hooks, planning, pruning
// and compaction, vision, the model error policy, completion checks) are
// reached through the loop state's services and pass through when absent.
// REQUIRES external synchronization (the run's task; the step owns the
// sampling state while it runs).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <hadrel_lib/agent/loop/loop_state.hpp>
#include <hadrel_lib/agent/loop/pause_gate.hpp>

namespace hadrel::app::agent_loop {

inline constexpr std::string_view kReadMessagesFailed = "读取消息失败: ";
inline constexpr std::string_view kInterruptedPersistFailed = "持久化中断助手消息失败：";
inline constexpr std::string_view kNoSample = "no sample";

// The note placed before the first closing tag of the internal context, or
// appended on a line of its own; a blank note changes nothing.
void push_internal_context_note(std::string& buffer, std::string_view note);

// The request's context when no assembly is installed: the loop state's
// system prompt with the run's pending notes taken out of the run.
TurnContext default_turn_context(LoopState& state);

boost::asio::awaitable<SampleOutcome> sample_step(LoopState& state);

// The step as the driver sees it: a test host answers from its queue ("no
// sample" once empty, no hook fires); a production host fires
// "step/admitting" and opens the step, and every outcome but a completion
// closes it again before it is returned.
boost::asio::awaitable<SampleOutcome> poll_sample_step(LoopState& state);

}  // namespace hadrel::app::agent_loop
