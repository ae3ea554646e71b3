// The sampling step's guards as the step calls them on its loop state: the
// clock and slot of the budget at the step's start, the shaping of the
// request's tools (entry profile, provider-native markers, stickiness), the
// history clean-up after a reload, the fingerprints, and the request events
// sent before the model is called. REQUIRES external synchronization.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <hadrel_lib/agent/loop/loop_state.hpp>
#include <hadrel_llm/llm_types.hpp>
#include <hadrel_repos/run_event_payloads.hpp>

namespace hadrel::app::agent_loop {

// Clears the budget-snapshot slot and closes the budget clock's pause interval.
void open_sample_budget(LoopState& state);

// Entry profile, provider-native markers and stickiness over the exposed
// table (not null). With the entry profile settled, the same exposed table
// under the same switches and run state gives the last shaped table again.
SharedToolTable shape_request_tools(LoopState& state, const SharedToolTable& exposed);

// "assembling_context" once per run, then the reloaded history's redacted
// UI input removed and the run's argument overrides applied.
void prepare_reloaded_history(LoopState& state);

// The measurement of the request, stored as the session's snapshot and sent
// as `context_usage`, then the request's `run_phase`.
boost::asio::awaitable<repos::ContextUsageSnapshot> emit_request_events(LoopState& state,
                                                                        const std::vector<llm::LlmMessage>& messages,
                                                                        const std::vector<llm::LlmToolDef>& tools);

// The request's fingerprints: of its system prompt, and of its tool table.
void note_request_fingerprints(LoopState& state, std::string_view system_prompt, const SharedToolTable& tools);

}  // namespace hadrel::app::agent_loop
