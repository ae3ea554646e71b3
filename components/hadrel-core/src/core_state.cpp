#include <hadrel_core/core_state.hpp>

#include <algorithm>
#include <limits>
#include <map>

#include <fmt/format.h>

#include <hadrel_core/legacy_history_source.hpp>
#include <hadrel_repos/sessions.hpp>
#include <hadrel_repos/sessions_repo.hpp>

namespace hadrel::core {

namespace core_state_detail {

constexpr std::uint64_t kExclusive = std::numeric_limits<std::uint64_t>::max();

struct GuardMap {
  std::mutex mutex;
  std::map<SessionGuardKey, std::uint64_t> holders;
};

GuardMap& guard_map() {
  static GuardMap map;
  return map;
}

template <class Hook>
struct HookRegistry {
  std::mutex mutex;
  std::vector<Hook> hooks;

  void add(Hook hook) {
    std::lock_guard lock(mutex);
    if (std::ranges::find(hooks, hook) == hooks.end()) hooks.push_back(hook);
  }
  std::vector<Hook> snapshot() {
    std::lock_guard lock(mutex);
    return hooks;
  }
};

HookRegistry<SessionDeleteHook>& id_hooks() {
  static HookRegistry<SessionDeleteHook> registry;
  return registry;
}

HookRegistry<SessionDeleteStateHook>& state_hooks() {
  static HookRegistry<SessionDeleteStateHook> registry;
  return registry;
}

constexpr std::string_view kActiveRunSql =
    "SELECT 1 FROM agent_runs WHERE session_id = ? AND status IN ('accepted','queued','running','waiting_approval',"
    "'waiting_user','waiting_external','verifying','cancel_requested') LIMIT 1";

}  // namespace core_state_detail

CoreDbLock core_db_lock(const CoreState& state) { return CoreDbLock(*state.connection); }

std::filesystem::path session_dir(const CoreState& state, std::string_view session_id) {
  return state.paths.memory_dir / "sessions" / std::string(session_id);
}

std::expected<std::optional<repos::SessionRecord>, std::string> core_get_session(const CoreState& state,
                                                                                 std::string_view session_id) {
  auto lock = core_db_lock(state);
  auto session = repos::get_session(lock.connection(), session_id);
  if (!session) return std::unexpected(session.error().text());
  return std::move(*session);
}

std::expected<std::optional<repos::SessionRecord>, std::string> core_find_session(const CoreState& state,
                                                                                  std::string_view session_id) {
  auto lock = core_db_lock(state);
  auto session = repos::get_session(lock.connection(), session_id);
  if (!session) return std::unexpected(session.error().text());
  if (!*session) return std::nullopt;
  auto origins = load_legacy_origin_map(lock.connection());
  if (!origins) return std::unexpected(origins.error().text());
  const auto origin = origins->find(std::string(session_id));
  (*session)->origin_id = origin == origins->end() ? std::nullopt : std::optional<std::string>(origin->second);
  return std::move(*session);
}

SessionGuardKey session_guard_key(const std::filesystem::path& db_path, std::string_view session_id) {
  std::error_code error;
  std::filesystem::path canonical = std::filesystem::canonical(db_path, error);
  return SessionGuardKey{(error ? db_path : canonical).string(), std::string(session_id)};
}

std::string session_has_active_run_text(std::string_view operation) {
  return fmt::format("会话仍有进行中的任务，无法{}（session-has-active-run）", operation);
}

std::expected<SessionGuardKey, std::string> acquire_session_guard(const CoreState& state,
                                                                  std::string_view session_id) {
  namespace d = core_state_detail;
  if (auto valid = repos::validate_session_id(session_id); !valid) return std::unexpected(valid.error().text());
  SessionGuardKey key = session_guard_key(state.paths.db_path, session_id);
  {
    auto& map = d::guard_map();
    std::lock_guard lock(map.mutex);
    std::uint64_t& count = map.holders[key];
    if (count == d::kExclusive) return std::unexpected(session_has_active_run_text("启动"));
    ++count;
  }
  auto session = core_find_session(state, session_id);
  if (!session) {
    release_session_guard(key);
    return std::unexpected(std::move(session.error()));
  }
  if (!*session) {
    release_session_guard(key);
    return std::unexpected(std::string("session not found"));
  }
  return key;
}

void release_session_guard(const SessionGuardKey& key) {
  auto& map = core_state_detail::guard_map();
  std::lock_guard lock(map.mutex);
  const auto entry = map.holders.find(key);
  if (entry == map.holders.end()) return;
  if (entry->second <= 1) {
    map.holders.erase(entry);
  } else {
    --entry->second;
  }
}

std::expected<SessionGuardKey, std::string> acquire_session_exclusive_guard(const CoreState& state,
                                                                            std::string_view session_id,
                                                                            std::string_view operation) {
  namespace d = core_state_detail;
  SessionGuardKey key = session_guard_key(state.paths.db_path, session_id);
  {
    auto& map = d::guard_map();
    std::lock_guard lock(map.mutex);
    if (!map.holders.try_emplace(key, d::kExclusive).second)
      return std::unexpected(session_has_active_run_text(operation));
  }
  db::DbResult<std::optional<db::DbRow>> active = [&] {
    auto lock = core_db_lock(state);
    return lock->query_row(d::kActiveRunSql, {db::DbValue::text(std::string(session_id))});
  }();
  if (!active || *active) {
    release_session_exclusive_guard(key);
    return std::unexpected(active ? session_has_active_run_text(operation) : active.error().text());
  }
  return key;
}

void release_session_exclusive_guard(const SessionGuardKey& key) {
  auto& map = core_state_detail::guard_map();
  std::lock_guard lock(map.mutex);
  map.holders.erase(key);
}

void register_session_delete_hook(SessionDeleteHook hook) { core_state_detail::id_hooks().add(hook); }
void register_session_delete_state_hook(SessionDeleteStateHook hook) { core_state_detail::state_hooks().add(hook); }
std::vector<SessionDeleteHook> session_delete_hooks() { return core_state_detail::id_hooks().snapshot(); }
std::vector<SessionDeleteStateHook> session_delete_state_hooks() { return core_state_detail::state_hooks().snapshot(); }

}  // namespace hadrel::core
