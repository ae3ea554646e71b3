#include <hadrel_core/run_hooks_settings_writer.hpp>

#include <hadrel_hooks/run_hooks.hpp>
#include <hadrel_repos/settings_values.hpp>

namespace hadrel::core {

std::expected<repos::RunHooksSettings, std::string> save_run_hooks_settings(const CoreState& state,
                                                                            repos::RunHooksSettings hooks) {
  if (auto valid = hooks::validate_run_hooks(hooks); !valid) return std::unexpected(std::move(valid.error()));
  const std::string text = repos::run_hooks_settings_to_text(hooks);
  {
    const CoreDbLock lock = core_db_lock(state);
    if (auto stored = repos::put_setting_value(lock.connection(), repos::kRunHooksKey, text); !stored) {
      return std::unexpected(stored.error().text());
    }
  }
  return hooks;
}

std::expected<HookTestEvent, std::string> hook_test_journal_event(std::string_view name) {
  const std::string reason(kHookTestEventText);
  if (name == "RunStarted" || name == "RunWaiting" || name == "RunResumed") {
    return HookTestEvent{std::string(name), std::nullopt};
  }
  std::optional<RunTerminalOutcome> outcome;
  if (name == "RunFinished" || name == "RunSucceeded") {
    outcome = RunSucceeded{};
  } else if (name == "RunFailed") {
    outcome = RunFailed{"HOOK_TEST", reason};
  } else if (name == "RunCancelled") {
    outcome = RunCancelled{reason};
  } else if (name == "RunNeedsReconciliation") {
    outcome = RunNeedsReconciliation{reason};
  } else {
    return std::unexpected("unsupported hook event: " + std::string(name));
  }
  return HookTestEvent{run_outcome_event(*outcome).first, std::move(outcome)};
}

RunLifecycleEvent build_hook_test_event(RunHookContext& context, const HookTestEvent& test) {
  if (!test.outcome) return build_run_lifecycle_event(context, test.name, std::nullopt);
  auto [name, terminal] = run_outcome_event(*test.outcome);
  return build_run_lifecycle_event(context, name, std::move(terminal));
}

}  // namespace hadrel::core
