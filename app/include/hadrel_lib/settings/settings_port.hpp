// The settings port: the one way code running inside a run reads and changes
// the core settings. Every operation reads the store afresh and answers a
// fresh settings snapshot, or an error text. Each patch is one write unit:
// it commits whole or leaves the store as it was.
//
// Calls block on the core connection lock and the store: coroutines call them
// from the blocking pool (db::run_db_job). Safe for concurrent use.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include <hadrel_core/core_state.hpp>
#include <hadrel_repos/settings_document.hpp>
#include <hadrel_types/settings_defaults.hpp>

namespace hadrel::app::settings {

using SettingsOutcome = std::expected<nlohmann::json, std::string>;

inline constexpr std::string_view kBrowserMemorySavedButFailed = "设置已保存，但浏览器流程记忆更新失败；请重试该设置：";
inline constexpr std::string_view kWorkspaceRootFailed = "创建工作空间根目录失败：";
inline constexpr std::string_view kWorkspaceFailed = "创建工作空间失败：";

// The operations in their fixed slot order.
class SettingsPort {
 public:
  virtual ~SettingsPort() = default;
  virtual SettingsOutcome snapshot() = 0;
  // `permissionMode` (string), `workDir` (string, or null to remove),
  // `defaultProviderId` (string), `fallbackProviderIds` (any value, stored as JSON text).
  virtual SettingsOutcome patch_core(const nlohmann::json& patch) = 0;
  virtual SettingsOutcome patch_system(const nlohmann::json& patch) = 0;
  virtual SettingsOutcome patch_preferences(const nlohmann::json& patch) = 0;
  virtual SettingsOutcome patch_workbench(const nlohmann::json& patch) = 0;
  // Shallow merge of an object patch into the `computerUse` document.
  virtual SettingsOutcome patch_computer_use(const nlohmann::json& patch) = 0;
  // Creates `name` under the default workspace root and selects it as `workDir`;
  // the snapshot then carries `path` too. The name is used as given: its checks are the caller's.
  virtual SettingsOutcome create_workspace(std::string_view name) = 0;
};

// What the host settings port works with, for the life of a run.
struct SettingsHost {
  std::filesystem::path base_dir;      // the browser procedure memory lives in its "browser" folder
  std::string default_workspace_root;  // the snapshot's `defaultWorkDir`
  std::shared_ptr<const core::CoreState> core;
};

class HostSettingsPort final : public SettingsPort {
 public:
  explicit HostSettingsPort(SettingsHost host) : host_(std::move(host)) {}
  SettingsOutcome snapshot() override;
  SettingsOutcome patch_core(const nlohmann::json& patch) override;
  SettingsOutcome patch_system(const nlohmann::json& patch) override;
  SettingsOutcome patch_preferences(const nlohmann::json& patch) override;
  SettingsOutcome patch_workbench(const nlohmann::json& patch) override;
  SettingsOutcome patch_computer_use(const nlohmann::json& patch) override;
  SettingsOutcome create_workspace(std::string_view name) override;

 private:
  // A repository patch of one section document, in one write unit.
  template <class Update>
  SettingsOutcome patch_document(Update&& update, const nlohmann::json& patch);

  SettingsHost host_;
};

// Saves a system-settings patch (one patch at a time in the process), then
// brings the process in line with it: listeners, proxy, browser procedure
// memory. A failure after the save still leaves the settings saved.
std::expected<types::SystemSettings, std::string> apply_system_settings_patch(const SettingsHost& host,
                                                                              const nlohmann::json& patch);

// The host of the settings commands: the data directory as base directory and
// the host's workspace directory as default workspace root.
SettingsHost command_settings_host(std::shared_ptr<const core::CoreState> core);

// The document freshly loaded under the core lock, or the load's error text.
std::expected<repos::SettingsDocument, std::string> load_settings(const SettingsHost& host);

// The scalar settings update of the settings commands, in one write unit: the
// keys of patch_core, a null `defaultProviderId` clearing the default provider,
// and `modelAssignments` (else `model_assignments`) stored as JSON text. A
// non-object patch writes nothing.
std::expected<void, std::string> apply_core_settings_update(const SettingsHost& host, const nlohmann::json& patch);

// Whole documents the settings commands write. The value is decoded by the
// document's rules and stored in one write unit (the decoder's text on failure,
// the stored document unchanged); the tool hook rules are stored as their JSON
// text without any check.
enum class SettingsSection { profile, preferences, workbench, computer_use, tool_hooks };
std::expected<void, std::string> write_settings_section(const SettingsHost& host, SettingsSection section,
                                                        const nlohmann::json& value);

// Services that follow the saved system settings (the marketplace client, the
// observability sink) register here when they are built; each is told after
// every successful system-settings patch.
using SystemSettingsListener = std::function<void(const types::SystemSettings&)>;
void add_system_settings_listener(SystemSettingsListener listener);

// The marketplace client follows the system settings as they are loaded for the
// shell as well as after every patch; it registers here when it is built.
void add_marketplace_settings_listener(SystemSettingsListener listener);
void refresh_marketplace_settings(const types::SystemSettings& settings);

// The running computer-use service registers how it takes new settings (it
// revokes capabilities switched off from live sessions and returns once the
// settings are in force). Without a service there is no live session to change.
using ComputerUseSettingsApplier = std::function<void(const types::ComputerUseSettings&)>;
void set_computer_use_settings_applier(ComputerUseSettingsApplier applier);
void apply_computer_use_settings(const types::ComputerUseSettings& settings);

}  // namespace hadrel::app::settings
