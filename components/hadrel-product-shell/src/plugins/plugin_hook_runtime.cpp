#include <hadrel_product_shell/plugins/plugin_hook_runtime.hpp>

namespace hadrel::product_shell::plugins {

InstalledPluginHookRuntime::InstalledPluginHookRuntime(hooks::SandboxContext sandbox,
                                                       std::vector<std::pair<std::string, std::string>> extra_env,
                                                       PluginHookAuthorizer authorizer)
    : sandbox_(std::move(sandbox)), extra_env_(std::move(extra_env)), authorizer_(std::move(authorizer)) {}

boost::asio::awaitable<std::expected<void, hooks::HookError>> InstalledPluginHookRuntime::fresh_authorization(
    const hooks::PluginHookEntry& plugin, hooks::HookEvent event, const hooks::HookHandler& handler) {
  if (!authorizer_) {
    co_return std::unexpected(hooks::HookError{
        "NOT_AVAILABLE_IN_BUILD", "plugin hook authorization is not available in this build"});
  }
  co_return co_await authorizer_(plugin, event, handler);
}

boost::asio::awaitable<std::expected<hooks::CommandHookOutput, hooks::HookError>>
InstalledPluginHookRuntime::execute_handler(const hooks::PluginHookEntry& plugin, const hooks::HookHandler& handler,
                                            hooks::HandlerExecution execution) {
  if (std::holds_alternative<hooks::McpToolHandler>(handler)) {
    co_return std::unexpected(
        hooks::HookError{"NOT_AVAILABLE_IN_BUILD", "MCP tool hooks are not available in this build"});
  }
  const auto* command = std::get_if<hooks::CommandHandler>(&handler);
  if (command == nullptr) {
    co_return std::unexpected(
        hooks::HookError{"HOOK_HANDLER_UNSUPPORTED", "prompt and agent hook handlers are not executable"});
  }
  hooks::CommandHookRun run;
  run.command = command->command;
  run.plugin_root = plugin.plugin_root;
  run.plugin_data = plugin.plugin_data_root;
  run.cwd = plugin.cwd;
  run.extra_env = extra_env_;
  run.stdin_text = std::move(execution.input_text);
  run.stdout_cap = execution.stdout_cap;
  run.stderr_cap = execution.stderr_cap;
  run.deadline = execution.deadline;
  run.cancel = std::move(execution.cancel);
  run.sandbox = sandbox_;
  // Operands are named: g++ 12 may destroy temporaries of a co_await operand twice.
  auto task = hooks::run_command_hook(std::move(run));
  co_return co_await std::move(task);
}

}  // namespace hadrel::product_shell::plugins
