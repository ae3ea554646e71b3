// The core plane of the agent's settings tool: the whitelist of core settings
// the model may read and write, the deny-list, the value and confirmation
// rules of every writable key, the redacted summary the model sees in place
// of the raw settings, and the four actions (inspect, describe, set,
// create_workspace) with the outcome record each returns. Every read and
// write goes through the run's settings port; the actions keep nothing
// between calls.
//
// The actions block on the port (store and file system): coroutines call them
// from the blocking pool. Safe for concurrent use.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace hadrel::app::settings {
class SettingsPort;
}  // namespace hadrel::app::settings

namespace hadrel::app::agent_tools {

inline constexpr std::string_view kSettingsPortMissingText = "本 run 未注入设置端口，不影响主循环";

// What every action answers.
struct SettingsToolOutcome {
  bool ok = false;
  std::string plane = "core";
  std::optional<std::string> code;  // absent on success
  std::string message;
  nlohmann::json value = nlohmann::json::object();  // an empty object on failure
  bool persisted = false;
  bool applies_next_run = false;
  bool operator==(const SettingsToolOutcome&) const = default;
};

SettingsToolOutcome settings_tool_failure(std::string code, std::string message, std::string plane = "core");
SettingsToolOutcome settings_tool_success(bool persisted, bool applies_next_run, std::string message,
                                          nlohmann::json value);

enum class SettingRisk : std::uint8_t { low, widen, forbidden, read_only };

// Where a key is written: the port's core patch, a section patch, or a member
// of the `korrin` object inside the system patch.
enum class SettingSection : std::uint8_t { root, preferences, system, computer_use, korrin };

struct CoreSettingKey {
  std::string_view key;
  SettingSection section;
  std::string_view describe;
  SettingRisk risk;
  bool applies_next_run;
};

struct ForbiddenSettingKey {
  std::string_view key;
  std::string_view reason;
};

extern const std::array<CoreSettingKey, 35> kCoreSettingKeys;
extern const std::array<ForbiddenSettingKey, 22> kForbiddenSettingKeys;

const CoreSettingKey* find_core_setting_key(std::string_view key) noexcept;
const ForbiddenSettingKey* find_forbidden_setting_key(std::string_view key) noexcept;
// Lower-cased, ends with "apikey", "secret" or "token", is "proxyurl", or begins with "langfuse".
bool is_secret_like_key(std::string_view key);
// "low" (also for read-only keys), "widen" or "forbidden".
std::string_view setting_risk_word(SettingRisk risk) noexcept;

// The patch as flat keys in key order: `computerUse.enabled`, `korrin.<member>`, every other member as given.
std::map<std::string, nlohmann::json> flatten_settings_patch(const nlohmann::json& patch);

// Whether writing `value` under the flat `key` widens what the run may do
// compared with the snapshot taken before (none: always, for widen keys).
bool settings_change_needs_confirm(std::string_view key, const nlohmann::json& value,
                                   const nlohmann::json* before);

// The only view of the settings the model receives.
nlohmann::json core_settings_summary(const nlohmann::json& snapshot);
// The `id` strings of the snapshot's providers.
std::vector<std::string> configured_provider_ids(const nlohmann::json& snapshot);
// The `id` strings of the enabled entries at "/workbench/modes".
std::vector<std::string> enabled_workbench_mode_ids(const nlohmann::json& snapshot);

// What "set" needs of its run besides the port.
struct SettingsSetContext {
  settings::SettingsPort* port = nullptr;  // none: the run has no settings port
  std::string user_message;                // the user's message of the current turn
};

SettingsToolOutcome settings_tool_inspect(const std::optional<std::vector<std::string>>& keys,
                                          settings::SettingsPort* port);
SettingsToolOutcome settings_tool_describe(const std::optional<std::vector<std::string>>& keys);
SettingsToolOutcome settings_tool_set(const std::optional<nlohmann::json>& patch, bool confirm,
                                      const SettingsSetContext& context);
SettingsToolOutcome settings_tool_create_workspace(const std::optional<std::string>& name,
                                                   settings::SettingsPort* port);

}  // namespace hadrel::app::agent_tools
