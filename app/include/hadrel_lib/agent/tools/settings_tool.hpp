// The built-in tool `manage_settings`: reads the model's arguments, refuses
// what the run may not do (the host plane, writes from sub-agent and
// unattended runs), hands the action to the core plane over the run's
// settings port and renders its outcome. Stateless; safe to share.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <hadrel_lib/agent/tools/settings_tool_core.hpp>
#include <hadrel_tools_core/types/tool_registry.hpp>

namespace hadrel::app::settings {
class SettingsPort;
}  // namespace hadrel::app::settings

namespace hadrel::app::agent_tools {

// The settings port of the run a call belongs to; none when the run has none.
// Called on the blocking pool.
using SettingsPortSource = std::function<std::shared_ptr<settings::SettingsPort>(const tools_core::ToolContext&)>;

enum class SettingsPlane : std::uint8_t { core, host };
enum class SettingsAction : std::uint8_t { inspect, describe, set, create_workspace };

struct ManageSettingsArgs {
  std::optional<std::vector<std::string>> keys;
  std::optional<SettingsPlane> plane;
  std::optional<SettingsAction> action;
  std::optional<nlohmann::json> patch;
  std::optional<std::string> name;  // as written
  std::optional<bool> confirm;
};

ManageSettingsArgs parse_manage_settings_args(const nlohmann::json& arguments);

// The message, "persisted=" and "appliesNextRun=" lines, then the value; a
// failure with a code starts with the code and ": ".
std::string render_settings_tool_outcome(const SettingsToolOutcome& outcome);

// The tool over the given port source.
tools_core::ToolHandle make_settings_tool(SettingsPortSource source);

// The port a run's call works through: the run's main store (its own
// connection) and the default workspace root of the data layout. None for a
// context without a store.
std::shared_ptr<settings::SettingsPort> run_settings_port(const tools_core::ToolContext& context);

// The tool over run_settings_port.
tools_core::ToolHandle make_production_settings_tool();

}  // namespace hadrel::app::agent_tools
