// The commands of the settings group beside the provider commands: the
// settings documents, permission rules, workspaces, run hooks, the sandbox
// status and the speech preference. Each blocks on the store (and, for the
// speech commands, the gateway): the group runs on the blocking pool.
#pragma once

#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <hadrel_core/core_state.hpp>
#include <hadrel_hooks/run_hooks.hpp>
#include <hadrel_lib/host/product_dispatch/command_errors.hpp>

namespace hadrel::agent_core {
struct SandboxStatus;
}  // namespace hadrel::agent_core

namespace hadrel::app::product_dispatch {

// The member `key` of an object that has it, else the whole value: the shell
// sends a section bare or wrapped once under its key.
const nlohmann::json& settings_section_value(const nlohmann::json& args, std::string_view key);

// The settings view of the stored document, artwork decorated.
CommandResult run_get_settings(const std::shared_ptr<core::CoreState>& core);
CommandResult run_update_settings(const std::shared_ptr<core::CoreState>& core, const nlohmann::json& args);
CommandResult run_update_system(const std::shared_ptr<core::CoreState>& core, const nlohmann::json& args);
// update_profile, update_preferences, update_workbench and update_tool_hooks.
CommandResult run_update_section(const std::shared_ptr<core::CoreState>& core, std::string_view name,
                                 const nlohmann::json& args);
CommandResult run_update_computer_use(const std::shared_ptr<core::CoreState>& core, const nlohmann::json& args);
CommandResult run_create_workspace(const std::shared_ptr<core::CoreState>& core, const nlohmann::json& args);

// "工作空间名称包含无效字符" unless the name is a usable folder name.
bool is_valid_workspace_name(std::string_view name);

CommandResult run_save_permission_rule(const core::CoreState& core, const nlohmann::json& args);
CommandResult run_list_permission_rules(const core::CoreState& core);
CommandResult run_remove_permission_rule(const core::CoreState& core, const nlohmann::json& args);

CommandResult run_update_run_hooks(const core::CoreState& core, const nlohmann::json& args);
// Runs the stored handlers of one event, each as its own task, and answers their
// records in configuration order. `runner` runs one handler's work.
boost::asio::awaitable<CommandResult> run_test_run_hooks(
    const core::CoreState& core, const nlohmann::json& args,
    hooks::RunHookHandlersRunner runner = hooks::unavailable_run_hook_runner());

CommandResult run_get_sandbox_status(const core::CoreState& core);
// The status as the settings screen reads it.
nlohmann::json sandbox_status_answer(const agent_core::SandboxStatus& status);

}  // namespace hadrel::app::product_dispatch
