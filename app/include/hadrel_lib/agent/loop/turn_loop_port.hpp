// The turn loop as loop setup's driver port: one pass of the loop over the
// loop context that loop setup built, its result told back as the pass's exit.
// The run's task state is built from the context for the pass; lifecycle
// points fire through the run's own registry; a continuation is left in the
// run's idle follow-up cell for the run's main task.
#pragma once

#include <memory>

#include <hadrel_lib/agent/loop/loop_state.hpp>
#include <hadrel_lib/agent/setup/loop_exit.hpp>
#include <hadrel_lib/agent/setup/loop_setup.hpp>

namespace hadrel::app::agent_loop {

// Services of the loop that the composition root supplies (context assembly,
// tool exposure and the rest); each empty one keeps its pass-through default.
using LoopServicesFactory = std::function<LoopServices(const agent_setup::LoopContext&)>;

// The pass's exit for a loop result: Completed is an ordinary exit (finished
// when the run ended), Interrupted and a cancelled failure are cancellations,
// RUN_INCOMPLETE is an incomplete exit, other codes and messages are failures.
agent_setup::LoopExit loop_exit_of(const LoopResult& result);

std::shared_ptr<agent_setup::TurnDriverPort> make_turn_loop_driver(LoopServicesFactory services = {});

}  // namespace hadrel::app::agent_loop
