// The dispatch step of one agent turn: every tool call of the turn's
// completion passes, in the model's order, the frozen catalogue, the budget
// and repeat guards, the announcement, tool resolution, the hooks, the
// permission decision, execution under the ledger and the lifecycle
// authorisation, and the recording of its result. Every way out other than
// "continue" first gives each unanswered call its interrupted result, so the
// conversation keeps one result per call.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include <hadrel_lib/agent/run/approval_wait.hpp>
#include <hadrel_lib/agent/run/run_task_state.hpp>
#include <hadrel_lib/agent/run/tool_outcome_recording.hpp>

namespace hadrel::app::agent_run {

struct DispatchContinue {
  bool finish_requested = false;
  bool finish_confirmed = false;
};
struct DispatchCancelled {};
struct DispatchStopped {
  std::string message;
};
struct DispatchFailedStop {
  RunStop stop;
};
struct DispatchFailedText {
  std::string text;
};
struct DispatchFailedCoded {
  std::string code;
  std::string message;
};
using DispatchOutcome = std::variant<DispatchContinue, DispatchCancelled, DispatchStopped, DispatchFailedStop,
                                     DispatchFailedText, DispatchFailedCoded>;

struct DispatchOptions {
  ApprovalWaitTimeouts approval_timeouts;
  // How long an execution may still finish after the run was cancelled.
  std::chrono::milliseconds cancel_grace = std::chrono::seconds(2);
  // The run's tool-output cap in bytes for the results of this dispatch; 0: none.
  std::uint64_t tool_output_cap = 0;
};

inline constexpr std::string_view kMissingTaskState = "production host missing RegularTaskState";

// `state` is the run's task state (none ends the dispatch as stopped);
// `catalog_generation` the catalogue generation the turn's request was built
// with; `request_tag` goes to the ledger row of every call.
boost::asio::awaitable<DispatchOutcome> dispatch_tool_calls(RegularTaskState* state, std::uint64_t catalog_generation,
                                                            std::optional<std::string> request_tag,
                                                            DispatchOptions options = {});

}  // namespace hadrel::app::agent_run
