// The plugin hook runtime: runs every plugin hook that applies to one
// dispatched event, strictly one after another, under its limits and
// deadlines, and turns what the handlers return into outcomes, diagnostics or
// one runtime error. Only the events, output fields and handler kinds of the
// frozen Codex hooks contract are executed; anything else is reported. A
// failing PreToolUse hook fails closed (the runtime error blocks the call);
// hooks of every other event fail open (diagnostics).
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <hadrel_hooks/command_hook_runner.hpp>
#include <hadrel_hooks/hook_config.hpp>
#include <hadrel_hooks/hook_error.hpp>
#include <hadrel_hooks/hook_event.hpp>
#include <hadrel_util/cancellation_token.hpp>

namespace hadrel::hooks {

struct HookRuntimeLimits {
  std::size_t max_stdout_bytes = 65536;
  std::size_t max_stderr_bytes = 65536;
  std::size_t additional_context_budget = 8192;
  std::size_t max_input_bytes = 262144;
  std::size_t max_matcher_bytes = 1024;
  std::chrono::milliseconds default_timeout = std::chrono::seconds(10);
  std::chrono::milliseconds max_timeout = std::chrono::seconds(60);
  std::chrono::milliseconds interrupt_budget = std::chrono::seconds(1);
  std::size_t matcher_regex_bytes = 1 << 20;
};

struct PluginHookEntry;

// What one handler execution gets from the runtime.
struct HandlerExecution {
  std::string input_text;  // the compact JSON of the hook input, for standard input
  std::chrono::steady_clock::time_point deadline;  // the handler's full deadline
  util::CancellationToken cancel;                  // the handler's own token
  std::size_t stdout_cap = 0;
  std::size_t stderr_cap = 0;
};

// The plugin runtime behind one plugin's hooks: authorises each handler just
// before it runs and executes it. Both steps may be abandoned at any point.
class PluginHookRuntime {
 public:
  virtual ~PluginHookRuntime() = default;
  // Checks the run's frozen plugin binding and the plugin's workspace grant.
  virtual boost::asio::awaitable<std::expected<void, HookError>> fresh_authorization(const PluginHookEntry& plugin,
                                                                                     HookEvent event,
                                                                                     const HookHandler& handler) = 0;
  // A `command` handler runs through the command hook runner; an `mcp_tool`
  // handler calls the plugin's MCP tool and answers in the same shape.
  virtual boost::asio::awaitable<std::expected<CommandHookOutput, HookError>> execute_handler(
      const PluginHookEntry& plugin, const HookHandler& handler, HandlerExecution execution) = 0;
};

// One enabled plugin of the run, in the run's order.
struct PluginHookEntry {
  std::string plugin_id;    // named in diagnostics
  std::string plugin_name;
  std::string plugin_root;
  std::string plugin_data_root;
  std::string cwd;
  HookConfig config;
  std::shared_ptr<PluginHookRuntime> runtime;
};

using PluginHookSet = std::vector<PluginHookEntry>;

// True when some plugin of the set has matcher groups for the event.
bool plugin_hooks_configured(const PluginHookSet& plugins, HookEvent event);

struct HookDispatchRequest {
  HookEvent event = HookEvent::PreToolUse;
  nlohmann::ordered_json input;  // an object carrying `hook_event_name`
  std::optional<std::string> matcher_value;
  std::shared_ptr<const PluginHookSet> plugins;
  util::CancellationToken cancel;
};

struct HookOutcome {
  std::optional<std::string> block_reason;
  std::optional<std::string> additional_context;
  std::optional<std::string> system_message;
  bool operator==(const HookOutcome&) const = default;
};

struct HookDiagnostic {
  std::string plugin_id;
  std::string code;
  std::string message;
  std::optional<std::size_t> plugin_index;
  std::optional<std::size_t> handler_index;
  bool operator==(const HookDiagnostic&) const = default;
};

struct HookRuntimeOutput {
  std::vector<HookOutcome> outcomes;
  std::vector<HookDiagnostic> diagnostics;
};

// A runtime error only for PreToolUse; the caller then blocks the call.
using HookRuntimeResult = std::expected<HookRuntimeOutput, HookError>;

boost::asio::awaitable<HookRuntimeResult> run_plugin_hooks(HookDispatchRequest request, HookRuntimeLimits limits = {});

// --- The contract pieces, exposed for their own tests ---

// A handler's output that breaks the contract: class J renders "invalid JSON: {}",
// class M the detail itself, class U "unsupported Codex hook contract: {}".
struct HookViolation {
  enum class Kind : std::uint8_t { json, malformed, unsupported };
  Kind kind = Kind::malformed;
  std::string detail;
  std::string text() const;
};

// The exit code and output contract; additional context is not yet cut to the budget.
std::expected<HookOutcome, HookViolation> interpret_handler_output(HookEvent event, int exit_code,
                                                                   std::string_view stdout_text,
                                                                   std::string_view stderr_text);

// The handler's time-out: its `timeout` seconds or the default, capped.
std::chrono::milliseconds handler_timeout(const HookHandler& handler, const HookRuntimeLimits& limits);

// The race deadline leaves the smaller of a quarter of the time-out and 250 ms for cleanup.
std::chrono::steady_clock::time_point handler_race_deadline(std::chrono::steady_clock::time_point start,
                                                            std::chrono::milliseconds timeout);

// Whether the group applies to the event and matcher value; an error for a
// matcher that is too large, a missing matcher value or a bad expression.
std::expected<bool, HookError> matcher_group_applies(HookEvent event, const MatcherGroup& group,
                                                     const std::optional<std::string>& matcher_value,
                                                     const HookRuntimeLimits& limits);

}  // namespace hadrel::hooks
