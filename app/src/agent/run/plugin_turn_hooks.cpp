#include <hadrel_lib/agent/run/plugin_turn_hooks.hpp>

#include <algorithm>

#include <hadrel_util/text.hpp>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace hadrel::app::agent_run {
namespace plugin_turn_hooks_detail {

nlohmann::ordered_json transcript(const TurnHookContext& context) {
  return context.transcript_path ? nlohmann::ordered_json(*context.transcript_path) : nlohmann::ordered_json();
}

nlohmann::ordered_json head(const TurnHookContext& context, std::string_view event) {
  nlohmann::ordered_json payload = nlohmann::ordered_json::object();
  payload["session_id"] = context.session_id;
  payload["turn_id"] = context.turn_id;
  payload["transcript_path"] = transcript(context);
  payload["cwd"] = context.cwd;
  payload["hook_event_name"] = std::string(event);
  payload["model"] = context.model;
  payload["permission_mode"] = std::string(hooks::hook_permission_mode_name(context.permission_mode));
  return payload;
}

bool remember_recent_key(std::deque<std::string>& keys, const std::string& key) {
  if (std::find(keys.begin(), keys.end(), key) != keys.end()) return false;
  keys.push_back(key);
  while (keys.size() > kRecentPromptKeys) keys.pop_front();
  return true;
}

const repos::MessageRecord* turn_user_message(const agent_loop::LoopState& state) {
  for (auto it = state.history.rbegin(); it != state.history.rend(); ++it) {
    if (it->role != "user" || util::is_blank(it->content)) continue;
    const std::string source = it->source.value_or("");
    if (!source.empty() && source != "user") continue;
    return &*it;
  }
  return nullptr;
}

}  // namespace plugin_turn_hooks_detail

namespace pth = plugin_turn_hooks_detail;

hooks::HookPermissionMode turn_hook_permission_mode(std::string_view run_mode, bool unattended,
                                                    std::string_view approval_mode) {
  if (run_mode == "plan") return hooks::HookPermissionMode::plan;
  if (unattended) return hooks::HookPermissionMode::dont_ask;
  if (approval_mode == "auto") return hooks::HookPermissionMode::accept_edits;
  return hooks::HookPermissionMode::default_mode;
}

TurnHookContext turn_hook_context(const agent_loop::LoopState& state) {
  TurnHookContext context;
  if (!state.task) return context;
  const RunRecord& run = state.task->run;
  context.session_id = run.session_id;
  context.turn_id = run.turn_id;
  context.transcript_path = run.transcript_path;
  context.cwd = run.work_dir;
  context.model = run.model_id;
  context.permission_mode = turn_hook_permission_mode(run.run_mode, run.unattended, run.permission_mode);
  return context;
}

nlohmann::ordered_json interrupt_hook_payload(const TurnHookContext& context) { return pth::head(context, "Interrupt"); }

nlohmann::ordered_json stop_hook_payload(const TurnHookContext& context, std::string_view last_assistant_message) {
  nlohmann::ordered_json payload = pth::head(context, "Stop");
  payload["stop_hook_active"] = false;
  payload["last_assistant_message"] = last_assistant_message.empty()
                                          ? nlohmann::ordered_json()
                                          : nlohmann::ordered_json(std::string(last_assistant_message));
  return payload;
}

nlohmann::ordered_json user_prompt_submit_payload(const TurnHookContext& context, std::string_view prompt) {
  nlohmann::ordered_json payload = nlohmann::ordered_json::object();
  payload["session_id"] = context.session_id;
  payload["transcript_path"] = pth::transcript(context);
  payload["cwd"] = context.cwd;
  payload["hook_event_name"] = "UserPromptSubmit";
  payload["prompt"] = std::string(prompt);
  payload["model"] = context.model;
  payload["permission_mode"] = std::string(hooks::hook_permission_mode_name(context.permission_mode));
  payload["turn_id"] = context.turn_id;
  return payload;
}

agent_loop::HookLists hook_lists_of(const hooks::HookRuntimeOutput& output, const hooks::PluginHookSet& plugins) {
  agent_loop::HookLists lists;
  for (const auto& outcome : output.outcomes) {
    if (outcome.additional_context && !util::is_blank(*outcome.additional_context)) {
      lists.contexts.push_back(*outcome.additional_context);
    }
    if (outcome.system_message && !util::is_blank(*outcome.system_message)) {
      lists.notifications.push_back(*outcome.system_message);
    }
  }
  for (const auto& diagnostic : output.diagnostics) {
    std::string name = diagnostic.plugin_id;
    for (const auto& plugin : plugins) {
      if (plugin.plugin_id == diagnostic.plugin_id && !plugin.plugin_name.empty()) name = plugin.plugin_name;
    }
    lists.diagnostics.push_back("plugin=" + name + " code=" + diagnostic.code);
  }
  return lists;
}

boost::asio::awaitable<agent_loop::HookLists> run_turn_plugin_hooks(hooks::HookEvent event,
                                                                    nlohmann::ordered_json payload,
                                                                    std::shared_ptr<const hooks::PluginHookSet> plugins,
                                                                    util::CancellationToken cancel) {
  if (!plugins || !hooks::plugin_hooks_configured(*plugins, event)) co_return agent_loop::HookLists{};
  hooks::HookDispatchRequest request;
  request.event = event;
  request.input = std::move(payload);
  request.plugins = plugins;
  request.cancel = std::move(cancel);
  auto running = hooks::run_plugin_hooks(std::move(request));
  hooks::HookRuntimeResult result = co_await std::move(running);
  if (!result) {
    // Only PreToolUse fails as a whole; anything else is reported like a failed hook.
    agent_loop::HookLists lists;
    lists.diagnostics.push_back("plugin=- code=" + result.error().code);
    co_return lists;
  }
  co_return hook_lists_of(*result, *plugins);
}

boost::asio::awaitable<agent_loop::HookLists> run_stop_or_interrupt_hooks(agent_loop::LoopState& state,
                                                                          std::string_view event, nlohmann::json) {
  if (!state.task) co_return agent_loop::HookLists{};
  const TurnHookContext context = turn_hook_context(state);
  if (event == "Interrupt") {
    auto running = run_turn_plugin_hooks(hooks::HookEvent::Interrupt, interrupt_hook_payload(context),
                                         state.task->plugin_hooks, state.task->cancel);
    co_return co_await std::move(running);
  }
  const std::string& last =
      state.finish_called && !state.finish_text.empty() ? state.finish_text : state.final_assistant_text;
  auto running = run_turn_plugin_hooks(hooks::HookEvent::Stop, stop_hook_payload(context, last),
                                       state.task->plugin_hooks, state.task->cancel);
  co_return co_await std::move(running);
}

boost::asio::awaitable<std::optional<agent_loop::SampleOutcome>> run_user_prompt_submit_hooks(
    agent_loop::LoopState& state) {
  using Ended = std::optional<agent_loop::SampleOutcome>;
  if (!state.task) co_return Ended{};
  const repos::MessageRecord* message = pth::turn_user_message(state);
  if (!message) co_return Ended{};
  if (!pth::remember_recent_key(state.recent_prompt_keys, message->id)) co_return Ended{};
  auto running = run_turn_plugin_hooks(hooks::HookEvent::UserPromptSubmit,
                                       user_prompt_submit_payload(turn_hook_context(state), message->content),
                                       state.task->plugin_hooks, state.task->cancel);
  const agent_loop::HookLists lists = co_await std::move(running);
  auto& notes = state.notes();
  for (const auto& text : lists.contexts) notes.push_back("[插件Hook上下文] " + text);
  for (const auto& text : lists.notifications) notes.push_back("[插件Hook通知] " + text);
  for (const auto& text : lists.diagnostics) notes.push_back("[插件Hook诊断] " + text);
  co_return Ended{};
}

}  // namespace hadrel::app::agent_run
#pragma GCC diagnostic pop
