#include <hadrel_lib/commands/runs/supersede.hpp>

#include <hadrel_db/db_bridge.hpp>
#include <hadrel_repos/subagent_runs.hpp>

#include <algorithm>

namespace hadrel::app::runs {

std::vector<std::string> active_session_run_ids(const core::CoreState& core, std::string_view session_id) {
  auto lock = core::core_db_lock(core);
  auto rows = lock->query_rows(
      "SELECT run_id FROM agent_runs WHERE session_id = ? AND status IN ('accepted','queued','running',"
      "'waiting_approval','waiting_user','waiting_external','verifying','cancel_requested') "
      "ORDER BY created_at ASC, run_id ASC",
      *db::db_params(session_id));
  std::vector<std::string> ids;
  if (!rows) return ids;
  for (const auto& row : *rows) {
    if (auto id = row.get_string(0)) ids.push_back(std::move(*id));
  }
  return ids;
}

boost::asio::awaitable<void> cancel_superseded_runs(std::shared_ptr<core::CoreState> core,
                                                    orchestration::RunManager manager,
                                                    std::vector<std::string> live_run_ids, std::string session_id,
                                                    std::string run_id) {
  std::vector<std::string> ids = std::move(live_run_ids);
  auto stored = db::run_db_call([&] { return active_session_run_ids(*core, session_id); });
  ids.insert(ids.end(), stored.begin(), stored.end());
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  for (const auto& id : ids) {
    if (id == run_id) continue;
    auto cancelling = manager.cancel_run(id, orchestration::CancelReason::replaced());
    co_await std::move(cancelling);
    orchestration::cancel_registered_run(id);
    orchestration::cancel_child_runs(id);
    (void)db::run_db_call([&] {
      auto lock = core::core_db_lock(*core);
      return repos::cancel_subagent_runs_of_root(lock.connection(), id);
    });
  }
}

}  // namespace hadrel::app::runs
