// The run hooks of the settings document `hooks`: the rules a document must
// meet before it is stored, tested or used by a run, the handlers one event
// selects, and their dispatch on a detached task that the caller never waits
// for. Validation and selection are pure and thread-safe; dispatch is safe
// for concurrent use.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <hadrel_hooks/run_hook_event.hpp>
#include <hadrel_repos/run_hooks_settings.hpp>

namespace hadrel::hooks {

// The lifecycle events a run reports, in the order the validator searches them.
inline constexpr std::array<std::string_view, 8> kRunHookEventNames = {
    "RunStarted", "RunWaiting",   "RunResumed",   "RunFinished",
    "RunSucceeded", "RunFailed", "RunCancelled", "RunNeedsReconciliation"};

inline constexpr std::size_t kMaxRunHookHandlers = 64;
inline constexpr std::size_t kMaxRunHookArgs = 64;
inline constexpr std::uint64_t kMaxRunHookTimeoutSecs = 120;

// Success or the first violation: "unsupported hook event: <name>", "hook
// handler count exceeds 64" (counted over the whole document, before the
// handler's own rules), or "<event>: ..." for a handler's own rule.
std::expected<void, std::string> validate_run_hooks(const repos::RunHooksSettings& hooks);

// "<event>: timeout must be between 1 and 120 seconds" for 0 or above 120.
std::expected<void, std::string> check_run_hook_timeout(std::string_view event, std::uint64_t timeout);

// Scheme http or https, no user name or password, and a host that is
// "localhost" (any letter case), an IPv4 address 127.x.y.z or the IPv6 address
// ::1. A text that does not parse as an absolute URL is not loopback.
bool is_loopback_hook_url(std::string_view url);

// The handlers of the event's name, then, for a terminal event not itself
// named "RunFinished", those of "RunFinished"; groups and handlers in order,
// matchers not consulted, a handler equal to one already taken dropped.
std::vector<repos::RunHookHandler> select_run_hook_handlers(const repos::RunHooksSettings& hooks,
                                                            const RunHookEvent& event);

// Runs the handlers of one dispatch and gives one outcome per handler, in the
// order of the list.
using RunHookHandlersRunner = std::function<boost::asio::awaitable<std::vector<RunHookOutcome>>(
    RunHookEvent event, std::vector<repos::RunHookHandler> handlers)>;

// The runner of this build: running the handlers' commands and HTTP requests
// is not available, so every handler ends in a failed outcome whose error
// starts with "NOT_AVAILABLE_IN_BUILD".
RunHookHandlersRunner unavailable_run_hook_runner();

// Selects the handlers and, when there are any, runs them with `runner` on a
// detached task of the current runtime, then logs one record per outcome
// (target tolvane::hooks). Returns at once.
void dispatch_run_hooks(repos::RunHooksSettings hooks, RunHookEvent event,
                        RunHookHandlersRunner runner = unavailable_run_hook_runner());

}  // namespace hadrel::hooks
