// The two session-store operations behind the run hook settings commands:
// storing a validated `hooks` document, and the sample event a hook test
// fires at the configured handlers.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <hadrel_core/core_state.hpp>
#include <hadrel_core/run_lifecycle_hooks.hpp>
#include <hadrel_repos/run_hooks_settings.hpp>

namespace hadrel::core {

// Validates the document (the validator's text on failure) and stores its
// compact text under the settings key "hooks" (a database error's display
// text on failure); either failure leaves the stored document as it was.
// Gives the document back. Takes the core connection lock.
std::expected<repos::RunHooksSettings, std::string> save_run_hooks_settings(const CoreState& state,
                                                                            repos::RunHooksSettings hooks);

// The sample event of a hook test: its lifecycle name and, for the terminal
// events, the outcome that fixes the final name ("RunFinished" becomes a
// succeeded "RunSucceeded").
struct HookTestEvent {
  std::string name;
  std::optional<RunTerminalOutcome> outcome;
};

inline constexpr std::string_view kHookTestEventText = "Tolvane hook test event";

// Exact, case-sensitive match on the eight event names; otherwise
// "unsupported hook event: " followed by the name.
std::expected<HookTestEvent, std::string> hook_test_journal_event(std::string_view name);

// The test event for the context's run: the outcome's event when there is
// one, else the named one.
RunLifecycleEvent build_hook_test_event(RunHookContext& context, const HookTestEvent& test);

}  // namespace hadrel::core
