// The turn loop's drain of queued input: the run's switches as the system
// settings set them, and the loop service that drains one mode over the
// run's store on the blocking pool.
#pragma once

#include <string>

#include <hadrel_lib/agent/loop/loop_state.hpp>
#include <hadrel_lib/agent/loop/run_input_drain.hpp>

namespace hadrel::types {
struct SystemSettings;
}

namespace hadrel::app::agent_loop {

// The run's queued-input switch and the drain policies of steer and follow-up input.
struct QueuedInputSettings {
  bool enabled = false;
  std::string steer_policy;
  std::string follow_up_policy;
  bool run_ledger = false;  // the run's row and journal are kept only with both
  bool event_journal = false;
};
QueuedInputSettings queued_input_settings(const types::SystemSettings& settings);

// The drain's view of the run; runs that keep a ledger journal their drains.
RunInputDrainContext drain_context_of(const LoopState& state, const QueuedInputSettings& settings);

// LoopServices::drain_input over the run's task state and store; a run
// without either answers NOT_AVAILABLE_IN_BUILD.
std::function<boost::asio::awaitable<std::expected<DrainResult, LoopFailure>>(LoopState&, DrainMode)>
make_drain_input_service(QueuedInputSettings settings);

}  // namespace hadrel::app::agent_loop
