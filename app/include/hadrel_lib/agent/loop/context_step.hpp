// The context assembly of a production step: the run's security and
// environment facts, instructions, situation block and loop notes go through
// the context-provider registry, and the assembled system prompt (with its
// turn tier and world-state block) and the step's notes and context views
// come back. Parts of the context whose subsystems are not built (session
// memory, the session context journal, skills, capability guidance, the
// planning contract) register nothing and leave their blocks out.
// REQUIRES external synchronization (the run's task).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <hadrel_lib/agent/loop/loop_state.hpp>

namespace hadrel::app::agent_loop {

// The texts of the turn from the run, at the reference time `now_ms`.
agent_context::TurnTexts turn_texts_of(LoopState& state, std::int64_t now_ms);

// The names of the regular files in `<work dir>/outputs`, sorted, at most 50.
std::vector<std::string> output_file_names(const std::string& work_dir);

// The step's context: a TurnContext, ContextStale, or the failure or cancellation.
// The run's current tools are the loop state's tool names.
boost::asio::awaitable<ContextOutcome> assemble_step_context(LoopState& state);

}  // namespace hadrel::app::agent_loop
