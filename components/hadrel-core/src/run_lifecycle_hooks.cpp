#include <hadrel_core/run_lifecycle_hooks.hpp>

#include <algorithm>
#include <limits>

#include <spdlog/spdlog.h>

#include <hadrel_hooks/run_hooks.hpp>
#include <hadrel_util/clock.hpp>
#include <hadrel_util/log.hpp>
#include <hadrel_util/utf8_lossy.hpp>

namespace hadrel::core {
namespace run_lifecycle_hooks_detail {

constexpr std::uint64_t kMaxStamp = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// The event to dispatch after a transition, or none when the signal does not
// move the state.
std::optional<std::string_view> apply_signal(RunWaitState& state, const RunWaitSignal& signal) {
  using Kind = RunWaitState::Kind;
  switch (signal.kind) {
    case RunWaitSignalKind::question_request:
      if (state.kind != Kind::not_waiting) return std::nullopt;
      state = RunWaitState{Kind::waiting_for_user, {}};
      return "RunWaiting";
    case RunWaitSignalKind::question_resolved:
    case RunWaitSignalKind::tool_result:
      if (state.kind != Kind::waiting_for_user) return std::nullopt;
      state = RunWaitState{};
      return "RunResumed";
    case RunWaitSignalKind::permission_request:
      if (state.kind != Kind::not_waiting) return std::nullopt;
      state = RunWaitState{Kind::waiting_for_approval, signal.request_id};
      return "RunWaiting";
    case RunWaitSignalKind::permission_resolved:
      if (state.kind != Kind::waiting_for_approval || state.request_id != signal.request_id) return std::nullopt;
      state = RunWaitState{};
      return "RunResumed";
  }
  return std::nullopt;
}

}  // namespace run_lifecycle_hooks_detail

RunHookIdentity hook_test_run_identity(std::filesystem::path work_dir, std::int64_t now_ms) {
  return RunHookIdentity{"hook-test-" + std::to_string(now_ms), "hook-test", std::move(work_dir), "test", "default"};
}

RunHookContext::RunHookContext(RunHookIdentity identity, repos::RunHooksSettings hooks, RunHookDispatch dispatch,
                               RunHookClock clock)
    : identity_(std::move(identity)),
      hooks_(std::move(hooks)),
      dispatch_(std::move(dispatch)),
      clock_(clock ? std::move(clock) : RunHookClock(util::now_unix_ms)) {}

RunWaitState RunHookContext::wait_state() const {
  std::lock_guard lock(wait_mutex_);
  return wait_;
}

std::int64_t RunHookContext::next_stamp() {
  using run_lifecycle_hooks_detail::kMaxStamp;
  const std::uint64_t now = static_cast<std::uint64_t>(std::max<std::int64_t>(clock_(), 0));
  std::uint64_t previous = last_stamp_.load(std::memory_order_relaxed);
  std::uint64_t next = 0;
  do {
    const std::uint64_t after_previous = previous >= kMaxStamp ? kMaxStamp : previous + 1;
    next = std::max(now, after_previous);
  } while (!last_stamp_.compare_exchange_weak(previous, next, std::memory_order_acq_rel, std::memory_order_relaxed));
  return static_cast<std::int64_t>(next);
}

RunHookDispatch default_run_hook_dispatch() {
  return [](const repos::RunHooksSettings& hooks, RunLifecycleEvent event) {
    hooks::dispatch_run_hooks(hooks, std::move(event));
  };
}

std::expected<std::shared_ptr<RunHookContext>, std::string> new_run_hook_context(repos::RunHooksSettings hooks,
                                                                                 RunHookIdentity identity,
                                                                                 RunHookDispatch dispatch,
                                                                                 RunHookClock clock) {
  if (auto valid = hooks::validate_run_hooks(hooks); !valid) return std::unexpected(std::move(valid.error()));
  if (!dispatch) dispatch = default_run_hook_dispatch();
  return std::make_shared<RunHookContext>(std::move(identity), std::move(hooks), std::move(dispatch),
                                          std::move(clock));
}

std::shared_ptr<RunHookContext> start_run_hooks(repos::RunHooksSettings hooks, RunHookIdentity identity,
                                                RunHookDispatch dispatch, RunHookClock clock) {
  auto context = new_run_hook_context(std::move(hooks), std::move(identity), std::move(dispatch), std::move(clock));
  if (!context) {
    util::logger("tolvane::hooks")->warn("load hooks failed: {}", context.error());
    return nullptr;
  }
  dispatch_run_lifecycle_event(**context, "RunStarted", std::nullopt);
  return std::move(*context);
}

RunLifecycleEvent build_run_lifecycle_event(RunHookContext& context, std::string_view name,
                                            std::optional<RunLifecycleOutcome> outcome) {
  const RunHookIdentity& identity = context.identity();
  RunLifecycleEvent event;
  event.hook_event_name = std::string(name);
  event.run_id = identity.run_id;
  event.session_id = identity.session_id;
  event.cwd = util::utf8_lossy(identity.work_dir.native());
  event.source = identity.source;
  event.permission_mode = identity.permission_mode;
  event.terminal = std::move(outcome);
  event.timestamp = context.next_stamp();
  return event;
}

void dispatch_run_lifecycle_event(RunHookContext& context, std::string_view name,
                                  std::optional<RunLifecycleOutcome> outcome) {
  RunLifecycleEvent event = build_run_lifecycle_event(context, name, std::move(outcome));
  context.dispatch_(context.hooks_, std::move(event));
}

std::pair<std::string, RunLifecycleOutcome> run_outcome_event(const RunTerminalOutcome& outcome) {
  struct Visit {
    std::pair<std::string, RunLifecycleOutcome> operator()(const RunSucceeded&) const {
      return {"RunSucceeded", RunLifecycleOutcome{"succeeded", std::nullopt, std::nullopt}};
    }
    std::pair<std::string, RunLifecycleOutcome> operator()(const RunFailed& failed) const {
      return {"RunFailed", RunLifecycleOutcome{"failed", failed.code, failed.message}};
    }
    std::pair<std::string, RunLifecycleOutcome> operator()(const RunCancelled& cancelled) const {
      return {"RunCancelled", RunLifecycleOutcome{"cancelled", "CANCELLED", cancelled.reason}};
    }
    std::pair<std::string, RunLifecycleOutcome> operator()(const RunNeedsReconciliation& pending) const {
      return {"RunNeedsReconciliation",
              RunLifecycleOutcome{"needs_reconciliation", "NEEDS_RECONCILIATION", pending.reason}};
    }
  };
  return std::visit(Visit{}, outcome);
}

void observe_run_wait_signal(RunHookContext& context, const RunWaitSignal& signal) {
  if (signal.run_id != context.identity().run_id) return;
  std::optional<std::string_view> name;
  {
    std::lock_guard lock(context.wait_mutex_);
    name = run_lifecycle_hooks_detail::apply_signal(context.wait_, signal);
  }
  if (name) dispatch_run_lifecycle_event(context, *name, std::nullopt);
}

void reset_run_wait(RunHookContext& context) {
  std::lock_guard lock(context.wait_mutex_);
  context.wait_ = RunWaitState{};
}

void dispatch_run_terminal_event(RunHookContext& context, const RunTerminalOutcome& outcome) {
  reset_run_wait(context);
  auto [name, terminal] = run_outcome_event(outcome);
  dispatch_run_lifecycle_event(context, name, std::move(terminal));
}

}  // namespace hadrel::core
