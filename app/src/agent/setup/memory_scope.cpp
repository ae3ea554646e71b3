#include <hadrel_lib/agent/setup/memory_scope.hpp>

#include <hadrel_db/connection.hpp>
#include <hadrel_util/text.hpp>

#include <thread>

// g++ 12 inlines the coroutine frame's class-specific operator new (which
// takes its memory from aligned_alloc) into some ramps and then reports the
// matching class-specific operator delete as a mismatch; the pair is correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace hadrel::app::agent_setup {
namespace memory_scope_detail {

constexpr std::string_view kReadState = "SELECT v FROM mem_state_meta WHERE k = ?";
constexpr std::string_view kWriteState =
    "INSERT INTO mem_state_meta (k, v) VALUES (?, ?) ON CONFLICT(k) DO UPDATE SET v = excluded.v";

db::DbResult<bool> state_present(db::DbConnection& conn, const std::string& key) {
  auto params = db::db_params(key);
  if (!params) return std::unexpected(std::move(params.error()));
  auto row = conn.query_row(kReadState, std::move(*params));
  if (!row) return std::unexpected(std::move(row.error()));
  return row->has_value();
}

db::DbStatus write_state(db::DbConnection& conn, const std::string& key, std::string_view value) {
  auto written = conn.execute_with(kWriteState, key, std::string(value));
  if (!written) return std::unexpected(std::move(written.error()));
  return {};
}

// One attempt inside BEGIN ... COMMIT; the caller rolls back on an error.
db::DbStatus attempt(db::DbConnection& conn, const MemoryRegistration& r, bool eligible) {
  if (auto begun = conn.execute("BEGIN"); !begun) return std::unexpected(std::move(begun.error()));
  const std::string scope_key = "skill.runScope." + r.run_id;
  const std::string eligible_key = "skill.runEligible." + r.run_id;
  auto scope_present = state_present(conn, scope_key);
  if (!scope_present) return std::unexpected(std::move(scope_present.error()));
  bool present = *scope_present;
  if (!present) {
    auto eligible_present = state_present(conn, eligible_key);
    if (!eligible_present) return std::unexpected(std::move(eligible_present.error()));
    present = *eligible_present;
  }
  if (!present) {
    if (eligible) {
      if (auto w = write_state(conn, scope_key, r.scope); !w) return w;
      if (auto w = write_state(conn, eligible_key, "1"); !w) return w;
    } else if (auto w = write_state(conn, eligible_key, "0"); !w) {
      return w;
    }
  }
  if (auto committed = conn.execute("COMMIT"); !committed) return std::unexpected(std::move(committed.error()));
  return {};
}

}  // namespace memory_scope_detail

using namespace memory_scope_detail;

bool valid_memory_scope(std::string_view scope) {
  if (scope == "global" || scope == "session") return true;
  return scope.starts_with("project:") && scope.size() > 8;
}

bool excluded_from_learning(bool excluded, std::string_view level) {
  if (excluded) return true;
  const std::string lowered = util::ascii_lower(level);
  return !(lowered.empty() || lowered == "l1" || lowered == "l2");
}

db::DbStatus register_run_for_learning(MemoryEngine& engine, const MemoryRegistration& r,
                                       const std::function<void(std::chrono::milliseconds)>& pause) {
  const MemorySettingsSnapshot settings = engine.settings();
  bool eligible = settings.enabled_state == 1 && !settings.paused && settings.skill_learning && settings.learning &&
                  !excluded_from_learning(r.excluded, r.level);
  if (eligible) {
    const auto session_dir = util::validated_session_dir(engine.sessions_root(), r.session_id);
    eligible = session_dir && !engine.session_is_incognito(*session_dir);
  }
  std::lock_guard lock(engine.connection_lock());
  db::DbConnection& conn = engine.connection();
  for (int tries = 0;; ++tries) {
    auto done = attempt(conn, r, eligible);
    if (done) return done;
    (void)conn.execute("ROLLBACK");
    if (!db::db_error_is_busy(done.error()) || tries >= kMemoryBusyRetries) return done;
    const std::chrono::milliseconds wait(3 + 2 * tries);
    if (pause) {
      pause(wait);
    } else {
      std::this_thread::sleep_for(wait);
    }
  }
}

boost::asio::awaitable<std::string> resolve_memory_scope(std::shared_ptr<RunMemoryPort> port, MemoryScopeInput input) {
  if (!port) co_return std::string(kGlobalMemoryScope);
  auto resolving = port->resolve_project(input.workspace_dir);
  auto project = co_await std::move(resolving);
  if (!project) co_return std::string(kGlobalMemoryScope);
  std::string scope = *project ? "project:" + **project : std::string(kGlobalMemoryScope);
  if (!valid_memory_scope(scope)) co_return scope;
  auto engine = port->tenant_engine(input.paths);
  if (!engine || !*engine) co_return scope;
  const std::size_t chars = util::code_points(input.run_id).size();
  if (chars == 0 || chars > kMaxMemoryRunIdChars) co_return scope;
  if (!util::validated_session_dir((*engine)->sessions_root(), input.session_id)) co_return scope;
  (void)register_run_for_learning(**engine, MemoryRegistration{input.run_id, input.session_id, scope,
                                                               input.learning_excluded, input.level});
  co_return scope;
}

}  // namespace hadrel::app::agent_setup
#pragma GCC diagnostic pop
