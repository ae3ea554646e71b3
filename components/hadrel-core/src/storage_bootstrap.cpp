#include <hadrel_core/storage_bootstrap.hpp>

#include <array>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include <hadrel_core/directory_probe.hpp>
#include <hadrel_core/user_path_migration.hpp>
#include <hadrel_credentials/vault_load.hpp>
#include <hadrel_credentials/vault_rows.hpp>
#include <hadrel_credentials/vault_state.hpp>
#include <hadrel_db/main_store_migration.hpp>
#include <hadrel_util/stderr_line.hpp>

namespace hadrel::core {

namespace storage_bootstrap_detail {

struct InstalledState {
  std::mutex mutex;
  std::shared_ptr<CoreState> state;
};

InstalledState& installed() {
  static InstalledState slot;
  return slot;
}

db::DbError directory_error(const util::DirectoryAccessError& error) { return db::DbError::message(error.display()); }

// The write probes of the user's three folders, each on a short-lived thread
// of its own while the caller opens the store: each probe waits for a flush to
// the device, and nothing of the store depends on these folders. The first
// failure in folder order is the one reported.
class UserFolderProbes {
 public:
  explicit UserFolderProbes(const util::HostPaths& paths)
      : probes_{DirectoryProbe(paths.artifacts_dir), DirectoryProbe(paths.uploads_dir),
                DirectoryProbe(paths.workspace_dir)} {
    for (std::size_t i = 0; i < probes_.size(); ++i) {
      try {
        threads_[i] = std::thread([probe = &probes_[i]] { probe->run(); });
      } catch (const std::system_error&) {
        probes_[i].run();  // no thread to be had: probe here instead
      }
    }
  }
  ~UserFolderProbes() { join(); }
  UserFolderProbes(const UserFolderProbes&) = delete;
  UserFolderProbes& operator=(const UserFolderProbes&) = delete;

  db::DbStatus finish() {
    join();
    for (const auto& probe : probes_) {
      if (auto probed = probe.result(); !probed) return std::unexpected(directory_error(probed.error()));
    }
    return {};
  }

 private:
  void join() {
    for (auto& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
  }

  std::array<DirectoryProbe, 3> probes_;
  std::array<std::thread, 3> threads_;
};

db::DbStatus run_settings_cleanups(db::DbConnection& conn, const SettingsCleanups& cleanups, bool& dropped) {
  if (cleanups.clean_knowledge_switches) {
    auto first = cleanups.clean_knowledge_switches(conn);
    if (!first) return std::unexpected(std::move(first.error()));
    dropped = *first;
  }
  if (cleanups.clean_sandbox_keys) (void)cleanups.clean_sandbox_keys(conn);
  if (cleanups.normalize_stored_korrin_settings) return cleanups.normalize_stored_korrin_settings(conn);
  return {};
}

// Failures here leave the core running without a vault: reported, never fatal.
void open_secret_vault(const CoreState& state) {
  if (auto initialised = credentials::vault::init_vault_locked(state.paths.data_dir); !initialised) {
    util::write_stderr_line(fmt::format("[tolvane] secret vault init failed: {}", initialised.error()));
    return;
  }
  auto lock = core_db_lock(state);
  if (auto loaded = credentials::load_vault_into_stores(lock.connection(), std::nullopt); !loaded)
    util::write_stderr_line(fmt::format("[tolvane] secret vault load failed: {}", loaded.error()));
}

}  // namespace storage_bootstrap_detail

std::shared_ptr<CoreState> installed_core_state() {
  auto& slot = storage_bootstrap_detail::installed();
  std::lock_guard lock(slot.mutex);
  return slot.state;
}

void install_session_store_hooks(std::shared_ptr<CoreState> state) {
  auto& slot = storage_bootstrap_detail::installed();
  std::lock_guard lock(slot.mutex);
  if (!slot.state) slot.state = std::move(state);
}

db::DbResult<StorageBootstrapResult> bootstrap_core_storage(StorageBootstrapOptions options) {
  namespace d = storage_bootstrap_detail;
  util::HostPaths paths = options.paths ? std::move(*options.paths) : util::resolve_startup_paths();

  // Vault rows are never converted: a legacy row is refused by the format
  // check below, so there is nothing to migrate ahead of the schema.
  std::optional<d::UserFolderProbes> probes;
  if (options.prepare_directories) {
    if (auto prepared = util::prepare_startup_directories(paths); !prepared)
      return std::unexpected(d::directory_error(prepared.error()));
    probes.emplace(paths);
  }

  auto opened = options.connection ? db::DbResult<db::DbConnection>(std::move(*options.connection))
                                   : db::migrate_main_store(paths.db_path.string());
  // A failed probe comes first: it is the earlier step.
  if (probes) {
    if (auto probed = probes->finish(); !probed) return std::unexpected(std::move(probed.error()));
  }
  if (!opened) return std::unexpected(std::move(opened.error()));
  db::DbConnection& conn = *opened;
  if (auto verified = credentials::vault::vault_verify_store(conn, paths.data_dir); !verified)
    return std::unexpected(std::move(verified.error()));

  if (auto migrated_paths = run_user_path_migration(conn, paths.data_dir); !migrated_paths)
    return std::unexpected(std::move(migrated_paths.error()));

  bool dropped_knowledge_keys = false;
  if (options.settings_cleanups) {
    if (auto cleaned = d::run_settings_cleanups(conn, *options.settings_cleanups, dropped_knowledge_keys); !cleaned)
      return std::unexpected(std::move(cleaned.error()));
  }

  auto state = std::make_shared<CoreState>();
  state->paths = paths;
  state->ready_at = std::chrono::steady_clock::now();
  state->connection = std::make_shared<CoreConnection>(std::move(conn));
  install_session_store_hooks(state);
  d::open_secret_vault(*state);
  return StorageBootstrapResult{std::move(paths), state->ready_at, std::move(state), dropped_knowledge_keys};
}

}  // namespace hadrel::core
