// The run lifecycle events handed to the user's run hooks: the per-run hook
// context (identity, wait state, stamp clock, validated hooks), the event
// record with its strictly increasing stamp, the wait tracking that turns a
// run's questions and permission requests into "RunWaiting" and "RunResumed",
// and the mapping of a run's terminal outcome to its event.
//
// A context is shared by all tasks of its run and safe for concurrent use:
// the wait state has its own lock (never held while an event is dispatched),
// the stamp is advanced by compare-and-swap.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <hadrel_hooks/run_hook_event.hpp>
#include <hadrel_repos/run_hooks_settings.hpp>

namespace hadrel::core {

using RunLifecycleEvent = hooks::RunHookEvent;
using RunLifecycleOutcome = hooks::RunHookTerminal;

// Who the run is, copied into every event.
struct RunHookIdentity {
  std::string run_id;
  std::string session_id;
  std::filesystem::path work_dir;
  std::string source;           // "local", "scheduler", "channel", "subagent", "plan_step", "api" ("test" for a hook test)
  std::string permission_mode;
};

// The identity of a hook test run: run id "hook-test-" + `now_ms`, session id
// "hook-test", source "test", permission mode "default".
RunHookIdentity hook_test_run_identity(std::filesystem::path work_dir, std::int64_t now_ms);

struct RunWaitState {
  enum class Kind : std::uint8_t { not_waiting, waiting_for_user, waiting_for_approval };
  Kind kind = Kind::not_waiting;
  std::string request_id{};  // the permission request waited for
  bool operator==(const RunWaitState&) const = default;
};

// The part of a run event the wait tracking reads.
enum class RunWaitSignalKind : std::uint8_t {
  question_request,
  question_resolved,
  tool_result,
  permission_request,
  permission_resolved,
};
struct RunWaitSignal {
  RunWaitSignalKind kind = RunWaitSignalKind::question_request;
  std::string run_id;
  std::string request_id;  // the permission request, for the two permission kinds
};

// Hands one event to the hook runner together with the hooks; must not block.
using RunHookDispatch = std::function<void(const repos::RunHooksSettings& hooks, RunLifecycleEvent event)>;
// Wall-clock milliseconds since the epoch.
using RunHookClock = std::function<std::int64_t()>;

class RunHookContext {
 public:
  RunHookContext(RunHookIdentity identity, repos::RunHooksSettings hooks, RunHookDispatch dispatch,
                 RunHookClock clock);

  const RunHookIdentity& identity() const noexcept { return identity_; }
  const repos::RunHooksSettings& hooks() const noexcept { return hooks_; }
  RunWaitState wait_state() const;

  // The next stamp: the larger of the clock and the previous stamp plus one
  // (saturating at the largest signed 64-bit value).
  std::int64_t next_stamp();

 private:
  friend void observe_run_wait_signal(RunHookContext& context, const RunWaitSignal& signal);
  friend void reset_run_wait(RunHookContext& context);
  friend void dispatch_run_lifecycle_event(RunHookContext& context, std::string_view name,
                                           std::optional<RunLifecycleOutcome> outcome);

  RunHookIdentity identity_;
  repos::RunHooksSettings hooks_;
  RunHookDispatch dispatch_;
  RunHookClock clock_;
  mutable std::mutex wait_mutex_;
  RunWaitState wait_;  // guarded by wait_mutex_
  std::atomic<std::uint64_t> last_stamp_{0};
};

// The dispatch of the hook runner (dispatch_run_hooks with this build's runner).
RunHookDispatch default_run_hook_dispatch();

// Validates the hooks (their validator's text on failure, the inputs dropped)
// and builds the context, not waiting.
std::expected<std::shared_ptr<RunHookContext>, std::string> new_run_hook_context(
    repos::RunHooksSettings hooks, RunHookIdentity identity, RunHookDispatch dispatch = default_run_hook_dispatch(),
    RunHookClock clock = nullptr);

// At run start: validates the stored hooks and builds the context, then
// dispatches "RunStarted". An invalid document is logged ("load hooks failed: "
// and the validator's text, target tolvane::hooks) and gives no context: the
// run goes on without run hooks.
std::shared_ptr<RunHookContext> start_run_hooks(repos::RunHooksSettings hooks, RunHookIdentity identity,
                                                RunHookDispatch dispatch = default_run_hook_dispatch(),
                                                RunHookClock clock = nullptr);

// The event named `name` with the run's identity (work directory as text,
// invalid UTF-8 replaced), the outcome when given, and the next stamp.
RunLifecycleEvent build_run_lifecycle_event(RunHookContext& context, std::string_view name,
                                            std::optional<RunLifecycleOutcome> outcome);

// Builds the event and hands it to the context's dispatch.
void dispatch_run_lifecycle_event(RunHookContext& context, std::string_view name,
                                  std::optional<RunLifecycleOutcome> outcome);

// How a run ended.
struct RunSucceeded {};
struct RunFailed {
  std::string code;
  std::string message;
};
struct RunCancelled {
  std::string reason;
};
struct RunNeedsReconciliation {
  std::string reason;
};
using RunTerminalOutcome = std::variant<RunSucceeded, RunFailed, RunCancelled, RunNeedsReconciliation>;

// "RunSucceeded"/"succeeded"; "RunFailed"/"failed" with the failure's code and
// message; "RunCancelled"/"cancelled"/"CANCELLED" and
// "RunNeedsReconciliation"/"needs_reconciliation"/"NEEDS_RECONCILIATION" with
// the reason as message.
std::pair<std::string, RunLifecycleOutcome> run_outcome_event(const RunTerminalOutcome& outcome);

// Moves the wait state on a matching signal of this run and then dispatches
// "RunWaiting" or "RunResumed" (no outcome); anything else changes nothing.
void observe_run_wait_signal(RunHookContext& context, const RunWaitSignal& signal);

// Back to not waiting, as at the terminal state; dispatches nothing.
void reset_run_wait(RunHookContext& context);

// At the terminal state: resets the wait state, maps the outcome and
// dispatches the terminal event.
void dispatch_run_terminal_event(RunHookContext& context, const RunTerminalOutcome& outcome);

}  // namespace hadrel::core
