#include <hadrel_lib/settings/settings_port.hpp>

#include <mutex>
#include <vector>

#include <hadrel_browser/procedure_memory.hpp>
#include <hadrel_db/write_scope.hpp>
#include <hadrel_device/proxy_setting.hpp>
#include <hadrel_lib/host/credential_secret_store.hpp>
#include <hadrel_lib/settings/settings_snapshot.hpp>
#include <hadrel_repos/computer_use_settings.hpp>
#include <hadrel_repos/model_assignments.hpp>
#include <hadrel_repos/preferences_document.hpp>
#include <hadrel_repos/profile_workbench.hpp>
#include <hadrel_repos/run_hooks_settings.hpp>
#include <hadrel_repos/settings_document.hpp>
#include <hadrel_repos/settings_updates.hpp>
#include <hadrel_repos/settings_values.hpp>

namespace hadrel::app::settings {

namespace settings_port_detail {

constexpr std::string_view kComputerUseKey = "computerUse";

struct Listeners {
  std::mutex mutex;
  std::vector<SystemSettingsListener> list;
};

Listeners& listeners() {
  static Listeners instance;
  return instance;
}

Listeners& marketplace_listeners() {
  static Listeners instance;
  return instance;
}

void tell(Listeners& l, const types::SystemSettings& settings) {
  std::vector<SystemSettingsListener> told;
  {
    std::lock_guard guard(l.mutex);
    told = l.list;
  }
  for (const auto& listener : told) listener(settings);
}

struct ComputerUseApplier {
  std::mutex mutex;
  ComputerUseSettingsApplier applier;
};

ComputerUseApplier& computer_use_applier() {
  static ComputerUseApplier instance;
  return instance;
}

// One write unit under the core lock: `work` runs inside it, and the document
// is read back before the commit, so a write that leaves a document the store
// cannot load is rolled back with the rest.
template <class Work>
std::expected<void, std::string> write_unit(const SettingsHost& host, Work&& work) {
  CredentialSecretStore secrets;
  auto lock = core::core_db_lock(*host.core);
  db::DbConnection& conn = lock.connection();
  auto scope = db::DbWriteScope::open(conn);
  if (!scope) return std::unexpected(scope.error().text());
  if (auto done = work(conn, secrets); !done) return std::unexpected(done.error().text());
  if (auto reload = repos::load_settings_document(conn, host.default_workspace_root, secrets); !reload) {
    return std::unexpected(reload.error().text());
  }
  if (auto committed = scope->commit(); !committed) return std::unexpected(committed.error().text());
  return {};
}

db::DbStatus put_json(db::DbConnection& conn, std::string_view key, const nlohmann::json& value) {
  std::string text;
  try {
    text = value.dump();
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(db::DbError::conversion(e.what()));
  }
  return repos::put_setting_value(conn, key, text);
}

// The scalar keys in their fixed order. The command form also clears the
// default provider on null and stores the model assignments.
db::DbStatus write_core_keys(db::DbConnection& conn, const nlohmann::json& patch, bool command_form) {
  if (auto it = patch.find("permissionMode"); it != patch.end() && it->is_string()) {
    if (auto put = repos::put_setting_value(conn, repos::kPermissionModeKey, it->get<std::string>()); !put) return put;
  }
  if (auto it = patch.find("workDir"); it != patch.end() && (it->is_string() || it->is_null())) {
    const std::optional<std::string> value =
        it->is_string() ? std::optional<std::string>(it->get<std::string>()) : std::nullopt;
    if (auto put = repos::put_setting_value(conn, repos::kWorkDirKey, value); !put) return put;
  }
  if (auto it = patch.find("defaultProviderId");
      it != patch.end() && (it->is_string() || (command_form && it->is_null()))) {
    const std::optional<std::string> id =
        it->is_string() ? std::optional<std::string>(it->get<std::string>()) : std::nullopt;
    if (auto set = repos::set_default_provider(conn, id); !set) return set;
  }
  if (auto it = patch.find("fallbackProviderIds"); it != patch.end()) {
    if (auto put = put_json(conn, repos::kFallbackProviderIdsKey, *it); !put) return put;
  }
  if (command_form) {
    auto it = patch.find("modelAssignments");
    if (it == patch.end()) it = patch.find("model_assignments");
    if (it != patch.end()) {
      if (auto put = put_json(conn, repos::kModelAssignmentsKey, *it); !put) return put;
    }
  }
  return {};
}

// The stored text of a whole section, or the decoder's message.
std::expected<std::string, std::string> section_text(SettingsSection section, const nlohmann::json& value) {
  nlohmann::ordered_json ordered;
  try {
    ordered = nlohmann::ordered_json::parse(value.dump());
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  // The document read by its own rules, then written in its stored form.
  const auto reread = [&ordered](auto read, auto write) -> std::expected<std::string, std::string> {
    auto document = read(ordered, nullptr);
    if (!document) return std::unexpected(document.error());
    return write(*document);
  };
  switch (section) {
    case SettingsSection::profile:
      return reread(repos::profile_from_value, repos::profile_to_text);
    case SettingsSection::preferences:
      return reread(repos::preferences_from_value, repos::preferences_to_text);
    case SettingsSection::workbench:
      return reread(repos::workbench_from_value, repos::workbench_to_text);
    case SettingsSection::computer_use:
      return reread(repos::read_computer_use_settings_value,
                    [](const types::ComputerUseSettings& settings) {
                      return repos::serialize_computer_use_settings(settings).dump();
                    });
    case SettingsSection::tool_hooks:
      return value.dump();
  }
  return std::unexpected(std::string("unknown settings section"));
}

}  // namespace settings_port_detail

SettingsOutcome HostSettingsPort::snapshot() {
  CredentialSecretStore secrets;
  db::DbResult<repos::SettingsDocument> doc = [&] {
    auto lock = core::core_db_lock(*host_.core);
    return repos::load_settings_document(lock.connection(), host_.default_workspace_root, secrets);
  }();
  if (!doc) return std::unexpected(doc.error().text());
  return settings_snapshot_to_json(*doc);
}

SettingsOutcome HostSettingsPort::patch_core(const nlohmann::json& patch) {
  using namespace settings_port_detail;
  if (!patch.is_object()) return snapshot();
  auto written = write_unit(host_, [&](db::DbConnection& conn, repos::ProviderSecretStore&) -> db::DbStatus {
    return write_core_keys(conn, patch, false);
  });
  if (!written) return std::unexpected(written.error());
  return snapshot();
}

SettingsOutcome HostSettingsPort::patch_system(const nlohmann::json& patch) {
  if (auto applied = apply_system_settings_patch(host_, patch); !applied) return std::unexpected(applied.error());
  return snapshot();
}

template <class Update>
SettingsOutcome HostSettingsPort::patch_document(Update&& update, const nlohmann::json& patch) {
  auto written = settings_port_detail::write_unit(
      host_, [&](db::DbConnection& conn, repos::ProviderSecretStore& secrets) -> db::DbStatus {
        auto updated = update(conn, host_.default_workspace_root, nlohmann::ordered_json::parse(patch.dump()), secrets);
        if (!updated) return std::unexpected(updated.error());
        return {};
      });
  if (!written) return std::unexpected(written.error());
  return snapshot();
}

SettingsOutcome HostSettingsPort::patch_preferences(const nlohmann::json& patch) {
  return patch_document(repos::update_preferences, patch);
}

SettingsOutcome HostSettingsPort::patch_workbench(const nlohmann::json& patch) {
  return patch_document(repos::update_workbench, patch);
}

SettingsOutcome HostSettingsPort::patch_computer_use(const nlohmann::json& patch) {
  using namespace settings_port_detail;
  auto written = write_unit(host_, [&](db::DbConnection& conn, repos::ProviderSecretStore& secrets) -> db::DbStatus {
    auto doc = repos::load_settings_document(conn, host_.default_workspace_root, secrets);
    if (!doc) return std::unexpected(doc.error());
    nlohmann::ordered_json current = repos::serialize_computer_use_settings(doc->computer_use);
    if (current.is_object() && patch.is_object()) {
      for (const auto& [key, value] : patch.items()) current[key] = nlohmann::ordered_json::parse(value.dump());
    }
    return repos::put_setting_value(conn, kComputerUseKey, current.dump());
  });
  if (!written) return std::unexpected(written.error());
  return snapshot();
}

SettingsOutcome HostSettingsPort::create_workspace(std::string_view name) {
  const std::filesystem::path root(host_.default_workspace_root);
  std::error_code ec;
  std::filesystem::create_directories(root, ec);
  if (ec) return std::unexpected(std::string(kWorkspaceRootFailed) + ec.message());
  const std::filesystem::path path = root / std::filesystem::path(std::string(name));
  std::filesystem::create_directories(path, ec);
  if (ec || !std::filesystem::is_directory(path)) {
    if (!ec) ec = std::make_error_code(std::errc::not_a_directory);
    return std::unexpected(std::string(kWorkspaceFailed) + ec.message());
  }
  const std::string path_text = path.string();
  auto written = settings_port_detail::write_unit(
      host_, [&](db::DbConnection& conn, repos::ProviderSecretStore&) -> db::DbStatus {
        return repos::put_setting_value(conn, repos::kWorkDirKey, path_text);
      });
  if (!written) return std::unexpected(written.error());
  auto out = snapshot();
  if (out && out->is_object()) {
    (*out)["path"] = path_text;
    (*out)["workDir"] = path_text;
  }
  return out;
}

std::expected<types::SystemSettings, std::string> apply_system_settings_patch(const SettingsHost& host,
                                                                              const nlohmann::json& patch) {
  using namespace settings_port_detail;
  static std::mutex update_mutex;
  std::lock_guard serial(update_mutex);
  const bool memory_switch = patch.is_object() && patch.contains("browserProcedureMemory") &&
                             patch.at("browserProcedureMemory").is_boolean();
  CredentialSecretStore secrets;
  db::DbResult<types::SystemSettings> saved = [&] {
    auto lock = core::core_db_lock(*host.core);
    return repos::update_system_settings(lock.connection(), host.default_workspace_root,
                                         nlohmann::ordered_json::parse(patch.dump()), secrets);
  }();
  if (!saved) return std::unexpected(saved.error().text());
  refresh_marketplace_settings(*saved);
  device::set_proxy_setting({saved->proxy_mode, saved->proxy_url});
  tell(listeners(), *saved);
  if (memory_switch) {
    auto switched = browser::set_browser_procedure_memory(saved->browser_procedure_memory, host.base_dir / "browser");
    if (!switched) return std::unexpected(std::string(kBrowserMemorySavedButFailed) + switched.error());
  }
  return std::move(*saved);
}

void add_system_settings_listener(SystemSettingsListener listener) {
  auto& l = settings_port_detail::listeners();
  std::lock_guard guard(l.mutex);
  l.list.push_back(std::move(listener));
}

void add_marketplace_settings_listener(SystemSettingsListener listener) {
  auto& l = settings_port_detail::marketplace_listeners();
  std::lock_guard guard(l.mutex);
  l.list.push_back(std::move(listener));
}

void refresh_marketplace_settings(const types::SystemSettings& settings) {
  settings_port_detail::tell(settings_port_detail::marketplace_listeners(), settings);
}

void set_computer_use_settings_applier(ComputerUseSettingsApplier applier) {
  auto& a = settings_port_detail::computer_use_applier();
  std::lock_guard guard(a.mutex);
  a.applier = std::move(applier);
}

void apply_computer_use_settings(const types::ComputerUseSettings& settings) {
  ComputerUseSettingsApplier applier;
  {
    auto& a = settings_port_detail::computer_use_applier();
    std::lock_guard guard(a.mutex);
    applier = a.applier;
  }
  if (applier) applier(settings);
}

SettingsHost command_settings_host(std::shared_ptr<const core::CoreState> core) {
  SettingsHost host;
  host.base_dir = core->paths.data_dir;
  host.default_workspace_root = core->paths.workspace_dir.string();
  host.core = std::move(core);
  return host;
}

std::expected<repos::SettingsDocument, std::string> load_settings(const SettingsHost& host) {
  CredentialSecretStore secrets;
  auto lock = core::core_db_lock(*host.core);
  auto doc = repos::load_settings_document(lock.connection(), host.default_workspace_root, secrets);
  if (!doc) return std::unexpected(doc.error().text());
  return std::move(*doc);
}

std::expected<void, std::string> apply_core_settings_update(const SettingsHost& host, const nlohmann::json& patch) {
  using namespace settings_port_detail;
  if (!patch.is_object()) return {};
  return write_unit(host, [&](db::DbConnection& conn, repos::ProviderSecretStore&) -> db::DbStatus {
    return write_core_keys(conn, patch, true);
  });
}

std::expected<void, std::string> write_settings_section(const SettingsHost& host, SettingsSection section,
                                                        const nlohmann::json& value) {
  using namespace settings_port_detail;
  auto text = section_text(section, value);
  if (!text) return std::unexpected(text.error());
  std::string_view key;
  switch (section) {
    case SettingsSection::profile: key = repos::kProfileKey; break;
    case SettingsSection::preferences: key = repos::kPreferencesKey; break;
    case SettingsSection::workbench: key = repos::kWorkbenchKey; break;
    case SettingsSection::computer_use: key = kComputerUseKey; break;
    case SettingsSection::tool_hooks: key = repos::kToolHooksKey; break;
  }
  return write_unit(host, [&](db::DbConnection& conn, repos::ProviderSecretStore& secrets) -> db::DbStatus {
    if (section != SettingsSection::workbench) return repos::put_setting_value(conn, key, *text);
    // Every member of the decoded document replaces the stored one; the update
    // also keeps the default work mode and the system's `workbenchMode` in line.
    auto updated = repos::update_workbench(conn, host.default_workspace_root, nlohmann::ordered_json::parse(*text),
                                           secrets);
    if (!updated) return std::unexpected(updated.error());
    return {};
  });
}

}  // namespace hadrel::app::settings
