// The plugin hook events a run raises around its turns: "Stop" when a turn
// ended complete, "Interrupt" when it was interrupted, and "UserPromptSubmit"
// once per new user message before a request. Builds their payloads in their
// fixed key order, runs the hooks through the plugin hook runtime and turns
// the results into three lists of texts. A run without plugin hooks for the
// event runs nothing. REQUIRES external synchronization (the run's task).
#pragma once

#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <hadrel_hooks/hook_event.hpp>
#include <hadrel_hooks/hook_runtime.hpp>
#include <hadrel_lib/agent/loop/loop_state.hpp>

namespace hadrel::app::agent_run {

// "plan" mode: plan; else unattended: dontAsk; else approval mode "auto": acceptEdits; else default.
hooks::HookPermissionMode turn_hook_permission_mode(std::string_view run_mode, bool unattended,
                                                    std::string_view approval_mode);

struct TurnHookContext {
  std::string session_id;
  std::string turn_id;
  std::optional<std::string> transcript_path;
  std::string cwd;
  std::string model;
  hooks::HookPermissionMode permission_mode = hooks::HookPermissionMode::default_mode;
};

TurnHookContext turn_hook_context(const agent_loop::LoopState& state);

nlohmann::ordered_json interrupt_hook_payload(const TurnHookContext& context);
// `last_assistant_message` is null when the text is empty; `stop_hook_active` is always false.
nlohmann::ordered_json stop_hook_payload(const TurnHookContext& context, std::string_view last_assistant_message);
nlohmann::ordered_json user_prompt_submit_payload(const TurnHookContext& context, std::string_view prompt);

// Contexts and notifications that are not blank (kept as returned), and one
// "plugin=<name> code=<code>" line per failed hook.
agent_loop::HookLists hook_lists_of(const hooks::HookRuntimeOutput& output, const hooks::PluginHookSet& plugins);

boost::asio::awaitable<agent_loop::HookLists> run_turn_plugin_hooks(hooks::HookEvent event,
                                                                    nlohmann::ordered_json payload,
                                                                    std::shared_ptr<const hooks::PluginHookSet> plugins,
                                                                    util::CancellationToken cancel);

// The loop's service for "Stop" and "Interrupt": the payload is built here
// from the loop state in its fixed key order.
boost::asio::awaitable<agent_loop::HookLists> run_stop_or_interrupt_hooks(agent_loop::LoopState& state,
                                                                          std::string_view event, nlohmann::json payload);

inline constexpr std::size_t kRecentPromptKeys = 64;

// The sampling step's "UserPromptSubmit" hooks: once per user message (the
// run's last 64 message keys are remembered); the lists become loop notes.
boost::asio::awaitable<std::optional<agent_loop::SampleOutcome>> run_user_prompt_submit_hooks(
    agent_loop::LoopState& state);

}  // namespace hadrel::app::agent_run
