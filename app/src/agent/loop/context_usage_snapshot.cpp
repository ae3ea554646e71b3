#include <hadrel_lib/agent/loop/context_usage_snapshot.hpp>

#include <hadrel_db/connection.hpp>
#include <hadrel_repos/session_side_records.hpp>
#include <hadrel_util/stderr_line.hpp>

namespace hadrel::app::agent_loop {

void persist_context_usage(db::DbConnection& conn, std::string_view session_id, std::string_view run_id,
                           const repos::ContextUsageSnapshot& snapshot) {
  const std::string text = repos::serialize_context_usage_snapshot(snapshot).dump();
  auto stored = repos::put_context_usage_snapshot(conn, session_id, run_id, text);
  if (!stored) util::write_stderr_line(std::string(kContextUsagePersistFailed) + stored.error().text());
}

bool PersistContextUsageJob::operator()(db::DbConnection& conn) const {
  persist_context_usage(conn, session_id, run_id, snapshot);
  return true;
}

}  // namespace hadrel::app::agent_loop
