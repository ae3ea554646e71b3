// The session's context usage snapshot: the newest measurement of how full
// the model's context is, kept in one `session_context_usage` row per session
// so the desktop shell can show it when no run is active. Stateless.
#pragma once

#include <string>
#include <string_view>

#include <hadrel_repos/run_event_payloads.hpp>

namespace hadrel::db {
class DbConnection;
}

namespace hadrel::app::agent_loop {

inline constexpr std::string_view kContextUsagePersistFailed = "[agent] 持久化上下文快照失败: ";

// Upserts the row (run id, compact snapshot JSON, updated_at now); a database
// error becomes a line on standard error and nothing more.
void persist_context_usage(db::DbConnection& conn, std::string_view session_id, std::string_view run_id,
                           const repos::ContextUsageSnapshot& snapshot);

// The same on the run's main store, as one store job.
struct PersistContextUsageJob {
  std::string session_id;
  std::string run_id;
  repos::ContextUsageSnapshot snapshot;
  bool operator()(db::DbConnection& conn) const;
};

}  // namespace hadrel::app::agent_loop
