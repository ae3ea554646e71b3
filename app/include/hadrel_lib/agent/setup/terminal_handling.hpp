// Terminal handling of a run: the loop's exit becomes a worker outcome, the
// session's to-dos converge, the last-run handoff is written or removed, the
// per-kind effects run (gate messages, background jobs, failure log and
// message, ledger terminal record or the plain terminal events), the run
// hooks hear of the end, `run/disposed` fires, a success waits briefly for
// the checkpoint writer, and the normalised terminal outcome comes back.
// Every step but the outcome is best effort. Runs on the run's task.
#pragma once

#include <hadrel_lib/agent/run/params.hpp>
#include <hadrel_lib/agent/run/persist.hpp>
#include <hadrel_lib/agent/setup/loop_exit.hpp>
#include <hadrel_orchestration/run_manager/terminals.hpp>
#include <hadrel_repos/run_hooks_settings.hpp>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace hadrel::app::agent_setup {

inline constexpr std::chrono::milliseconds kCheckpointGrace{15000};

// A run hook event ("RunStarted", "RunSucceeded", "RunFailed", "RunCancelled",
// "RunNeedsReconciliation") for the configured run hooks.
struct RunHookEvent {
  std::string name;
  std::string run_id;
  std::string session_id;
  std::optional<std::string> status;
  std::optional<std::string> code;
  std::optional<std::string> message;
};

// Delivery of run hook events to the configured hooks; best effort.
class RunHookSender {
 public:
  virtual ~RunHookSender() = default;
  virtual void send(const repos::RunHooksSettings& hooks, const RunHookEvent& event) = 0;
};

// What the post-run memory task needs of the run.
struct PostRunMemoryContext {
  std::string session_id;
  std::string run_id;
  std::filesystem::path data_root;
  std::string binding;
};

// Services of other parts of the system; each may be left empty.
struct TerminalServices {
  std::shared_ptr<RunHookSender> hooks;  // none: no hook is told
  std::optional<repos::RunHooksSettings> hook_config;
  // Ends the session's background jobs; none: the build runs none.
  std::function<void(std::string_view session_id)> abort_session_jobs;
  // Starts the detached post-run memory task; none: the build has no memory host.
  std::function<void(PostRunMemoryContext)> start_post_run_memory;
  // Waits until the session's checkpoint writer settles (true) or the limit passes (false).
  std::function<boost::asio::awaitable<bool>(std::string session_id, std::chrono::milliseconds limit)> wait_checkpoint;
  agent_run::LedgerPause ledger_pause;
  bool intl_edition = true;
};

// "RUN_INCOMPLETE", "EVIDENCE_EXHAUSTED", "TASK_GATE_EXHAUSTED", "FINISH_CONTRACT_EXHAUSTED".
bool is_incomplete_code(std::string_view code);

// The worker outcome of a loop exit that ends the run (an ordinary exit counts finished).
orchestration::RunWorkerOutcome worker_outcome_from_exit(const LoopExit& exit);

// Waiting becomes Failed "invariant_violation".
orchestration::RunTerminalOutcome normalize_run_outcome(const orchestration::RunWorkerOutcome& outcome);

// The handoff file of the session under the run's data root.
std::filesystem::path last_run_handoff_path(const agent_run::RunParams& run);

boost::asio::awaitable<orchestration::RunTerminalOutcome> finish_run(std::shared_ptr<const agent_run::RunParams> run,
                                                                     orchestration::RunWorkerOutcome outcome,
                                                                     std::shared_ptr<TerminalServices> services);

// Sends an event to the configured hooks when both exist.
void send_run_hook(const TerminalServices& services, const RunHookEvent& event);

}  // namespace hadrel::app::agent_setup
