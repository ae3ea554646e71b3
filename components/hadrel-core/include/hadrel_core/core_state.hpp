// The state every session-store operation works on: the host paths, the
// instant storage became ready and the one shared connection to the main
// store behind its lock. Also the process-wide session guards through which
// runs and destructive session operations exclude each other, and the
// session-delete hook registries.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <hadrel_db/connection.hpp>
#include <hadrel_repos/session_record.hpp>
#include <hadrel_util/host_paths.hpp>

namespace hadrel::core {

// The main-store connection shared by the core, used only under its lock.
class CoreConnection {
 public:
  explicit CoreConnection(db::DbConnection connection) : connection_(std::move(connection)) {}

  // Moves with every save or removal of a permission rule, so a run may keep
  // the rules it read while the revision it read them at holds. Every writer of
  // permission_rules notes its change while it holds the lock, after its write.
  std::uint64_t permission_rules_revision() const noexcept {
    return permission_rules_revision_.load(std::memory_order_acquire);
  }
  void note_permission_rules_changed() noexcept { permission_rules_revision_.fetch_add(1, std::memory_order_release); }

 private:
  friend class CoreDbLock;
  std::mutex mutex_;
  db::DbConnection connection_;
  std::atomic<std::uint64_t> permission_rules_revision_{0};
};

// A held lock on the core connection.
class CoreDbLock {
 public:
  explicit CoreDbLock(CoreConnection& core) : lock_(core.mutex_), core_(&core), connection_(&core.connection_) {}
  db::DbConnection& connection() const noexcept { return *connection_; }
  db::DbConnection* operator->() const noexcept { return connection_; }

  void note_permission_rules_changed() const noexcept { core_->note_permission_rules_changed(); }

 private:
  std::unique_lock<std::mutex> lock_;
  CoreConnection* core_;
  db::DbConnection* connection_;
};

struct CoreState {
  util::HostPaths paths;
  std::chrono::steady_clock::time_point ready_at;
  std::shared_ptr<CoreConnection> connection;
};

CoreDbLock core_db_lock(const CoreState& state);

// `memory_dir`/sessions/<id>: the files a session owns.
std::filesystem::path session_dir(const CoreState& state, std::string_view session_id);

// get_session under the lock; a database error becomes its display text.
std::expected<std::optional<repos::SessionRecord>, std::string> core_get_session(const CoreState& state,
                                                                                 std::string_view session_id);

// As core_get_session, with `origin_id` filled from the legacy source records,
// both read under one hold of the lock.
std::expected<std::optional<repos::SessionRecord>, std::string> core_find_session(const CoreState& state,
                                                                                  std::string_view session_id);

// (canonical database path, session id).
struct SessionGuardKey {
  std::string db_path;
  std::string session_id;
  auto operator<=>(const SessionGuardKey&) const = default;
};

SessionGuardKey session_guard_key(const std::filesystem::path& db_path, std::string_view session_id);

// "会话仍有进行中的任务，无法<operation>（session-has-active-run）"
std::string session_has_active_run_text(std::string_view operation);

// A shared hold for a run or a conversation turn; refused while an exclusive
// holder exists and for an unknown session ("session not found").
std::expected<SessionGuardKey, std::string> acquire_session_guard(const CoreState& state,
                                                                  std::string_view session_id);
void release_session_guard(const SessionGuardKey& key);

// An exclusive hold for a destructive operation; refused while anyone holds
// the session or the store shows an active run of it.
std::expected<SessionGuardKey, std::string> acquire_session_exclusive_guard(const CoreState& state,
                                                                            std::string_view session_id,
                                                                            std::string_view operation);
void release_session_exclusive_guard(const SessionGuardKey& key);

// Releases an exclusive hold on every path out of an operation.
class ExclusiveSessionGuard {
 public:
  explicit ExclusiveSessionGuard(SessionGuardKey key) : key_(std::move(key)) {}
  ExclusiveSessionGuard(ExclusiveSessionGuard&& other) noexcept : key_(std::exchange(other.key_, std::nullopt)) {}
  ExclusiveSessionGuard& operator=(ExclusiveSessionGuard&&) = delete;
  ~ExclusiveSessionGuard() {
    if (key_) release_session_exclusive_guard(*key_);
  }

 private:
  std::optional<SessionGuardKey> key_;
};

// Hooks run by session deletion. Registering the same function twice adds it once.
using SessionDeleteHook = void (*)(std::string_view session_id);
using SessionDeleteStateHook = void (*)(const CoreState& state, std::string_view session_id);
void register_session_delete_hook(SessionDeleteHook hook);
void register_session_delete_state_hook(SessionDeleteStateHook hook);
std::vector<SessionDeleteHook> session_delete_hooks();
std::vector<SessionDeleteStateHook> session_delete_state_hooks();

}  // namespace hadrel::core
