#include <hadrel_lib/agent/run/plugin_hooks.hpp>

namespace hadrel::app::agent_run {
namespace plugin_hooks_detail {

struct ToolHookDispatch {
  hooks::HookEvent event;
  nlohmann::ordered_json input;
  std::string matcher_value;
  std::shared_ptr<const hooks::PluginHookSet> plugins;
  util::CancellationToken cancel;
};

boost::asio::awaitable<hooks::HookDispatchSummary> dispatch(ToolHookDispatch request) {
  hooks::HookDispatchRequest runtime_request;
  runtime_request.event = request.event;
  runtime_request.input = std::move(request.input);
  runtime_request.matcher_value = std::move(request.matcher_value);
  runtime_request.plugins = std::move(request.plugins);
  runtime_request.cancel = std::move(request.cancel);
  // Operands are named: g++ 12 may destroy temporaries of a co_await operand twice.
  auto task = hooks::run_plugin_hooks(std::move(runtime_request));
  auto result = co_await std::move(task);
  co_return hooks::summarize_hook_result(result);
}

bool configured(const RegularTaskState& state, hooks::HookEvent event) {
  return state.plugin_hooks && hooks::plugin_hooks_configured(*state.plugin_hooks, event);
}

}  // namespace plugin_hooks_detail

hooks::HookPermissionMode hook_permission_mode(std::string_view permission_mode, std::string_view run_mode,
                                               bool unattended) {
  if (run_mode == "plan") return hooks::HookPermissionMode::plan;
  if (permission_mode == "auto") return hooks::HookPermissionMode::bypass_permissions;
  if (unattended) return hooks::HookPermissionMode::dont_ask;
  if (permission_mode == "acceptEdits" || permission_mode == "accept_edits") {
    return hooks::HookPermissionMode::accept_edits;
  }
  return hooks::HookPermissionMode::default_mode;
}

hooks::HookRunContext hook_run_context(const RegularTaskState& state) {
  const RunRecord& run = state.run;
  return hooks::HookRunContext{run.session_id, run.turn_id, run.transcript_path, run.work_dir, run.model_id,
                               hook_permission_mode(run.permission_mode, run.run_mode, run.unattended)};
}

boost::asio::awaitable<hooks::HookDispatchSummary> run_pre_tool_use_hooks(const RegularTaskState& state,
                                                                          const llm::LlmToolCall& call,
                                                                          const nlohmann::json& arguments) {
  if (!plugin_hooks_detail::configured(state, hooks::HookEvent::PreToolUse)) co_return hooks::HookDispatchSummary{};
  plugin_hooks_detail::ToolHookDispatch request{
      hooks::HookEvent::PreToolUse,
      hooks::build_pre_tool_use_input(hook_run_context(state), hooks::HookToolCall{call.name, arguments, call.id}),
      call.name, state.plugin_hooks, state.cancel};
  auto task = plugin_hooks_detail::dispatch(std::move(request));
  co_return co_await std::move(task);
}

boost::asio::awaitable<hooks::HookDispatchSummary> run_post_tool_use_hooks(const RegularTaskState& state,
                                                                           const llm::LlmToolCall& call,
                                                                           const nlohmann::json& arguments,
                                                                           const tools_core::ToolOutput& output) {
  if (!plugin_hooks_detail::configured(state, hooks::HookEvent::PostToolUse)) co_return hooks::HookDispatchSummary{};
  std::optional<std::string> origin;
  if (output.is_error && output.error_class) origin = std::string(tools_core::error_class_text(output.error_class));
  hooks::HookToolResponse response{output.text, output.is_error, origin, !output.is_error};
  plugin_hooks_detail::ToolHookDispatch request{
      hooks::HookEvent::PostToolUse,
      hooks::build_post_tool_use_input(hook_run_context(state), hooks::HookToolCall{call.name, arguments, call.id},
                                       response),
      call.name, state.plugin_hooks, state.cancel};
  auto task = plugin_hooks_detail::dispatch(std::move(request));
  co_return co_await std::move(task);
}

void append_hook_notes(RegularTaskState& state, const hooks::HookDispatchSummary& summary) {
  for (auto& note : hooks::hook_summary_notes(summary)) state.system_notes.push_back(std::move(note));
}

}  // namespace hadrel::app::agent_run
