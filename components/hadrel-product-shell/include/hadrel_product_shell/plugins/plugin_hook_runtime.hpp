// The plugin runtime's side of plugin hooks: each handler's fresh
// authorisation just before it runs, and its execution (a `command` handler
// through the command hook runner with the plugin's roots, extra environment
// and the run's sandbox). Safe for concurrent use: it holds only values.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <hadrel_hooks/hook_runtime.hpp>

namespace hadrel::product_shell::plugins {

// Checks the run's frozen plugin binding and the plugin's workspace grant
// ("PLUGIN_HOOK_BINDING_MISMATCH", "PLUGIN_ACCESS_REVOKED", ...).
using PluginHookAuthorizer = std::function<boost::asio::awaitable<std::expected<void, hooks::HookError>>(
    const hooks::PluginHookEntry&, hooks::HookEvent, const hooks::HookHandler&)>;

class InstalledPluginHookRuntime final : public hooks::PluginHookRuntime {
 public:
  // Without an authorizer every handler is refused as not available in this
  // build: the plugin binding records it checks are not kept yet.
  InstalledPluginHookRuntime(hooks::SandboxContext sandbox, std::vector<std::pair<std::string, std::string>> extra_env,
                             PluginHookAuthorizer authorizer = {});

  boost::asio::awaitable<std::expected<void, hooks::HookError>> fresh_authorization(
      const hooks::PluginHookEntry& plugin, hooks::HookEvent event, const hooks::HookHandler& handler) override;

  // `mcp_tool` handlers answer NOT_AVAILABLE_IN_BUILD: plugin MCP sessions are not kept yet.
  boost::asio::awaitable<std::expected<hooks::CommandHookOutput, hooks::HookError>> execute_handler(
      const hooks::PluginHookEntry& plugin, const hooks::HookHandler& handler,
      hooks::HandlerExecution execution) override;

 private:
  hooks::SandboxContext sandbox_;
  std::vector<std::pair<std::string, std::string>> extra_env_;
  PluginHookAuthorizer authorizer_;
};

}  // namespace hadrel::product_shell::plugins
