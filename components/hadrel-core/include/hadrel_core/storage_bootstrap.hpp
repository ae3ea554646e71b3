// Makes the storage usable before the core serves anything: proves the user
// directories writable, creates or upgrades the main store, checks the secret
// vault against the installation key, applies a pending user-path migration,
// runs the stored-settings clean-ups, builds the core state and opens the vault.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include <hadrel_core/core_state.hpp>
#include <hadrel_db/connection.hpp>
#include <hadrel_db/db_error.hpp>
#include <hadrel_util/host_paths.hpp>

namespace hadrel::core {

// The clean-ups of the stored settings, run in this order. The first reports
// whether it dropped obsolete local knowledge keys; a failure of the first or
// the third ends the bootstrap, the second's is ignored.
struct SettingsCleanups {
  std::function<db::DbResult<bool>(db::DbConnection&)> clean_knowledge_switches;
  std::function<db::DbStatus(db::DbConnection&)> clean_sandbox_keys;
  std::function<db::DbStatus(db::DbConnection&)> normalize_stored_korrin_settings;
};

struct StorageBootstrapOptions {
  std::optional<util::HostPaths> paths;          // resolved from the environment when absent
  std::optional<db::DbConnection> connection;    // an open main store; else the file is opened
  bool prepare_directories = true;               // create and probe the user directories
  std::optional<SettingsCleanups> settings_cleanups;
};

struct StorageBootstrapResult {
  util::HostPaths paths;
  std::chrono::steady_clock::time_point ready_at;
  std::shared_ptr<CoreState> core;
  bool dropped_knowledge_keys = false;
};

// Called once per process. Vault initialisation and load failures are only
// reported on stderr; every other failure ends the bootstrap.
db::DbResult<StorageBootstrapResult> bootstrap_core_storage(StorageBootstrapOptions options);

// The core state of this process, once the bootstrap installed it (first wins).
std::shared_ptr<CoreState> installed_core_state();
void install_session_store_hooks(std::shared_ptr<CoreState> state);

}  // namespace hadrel::core
