#include <hadrel_lib/commands/runs/stop_run_cascade.hpp>

#include <hadrel_db/db_bridge.hpp>
#include <hadrel_repos/subagent_runs.hpp>

namespace hadrel::app::runs {

boost::asio::awaitable<std::expected<void, std::string>> stop_run_cascade(std::shared_ptr<core::CoreState> core,
                                                                         orchestration::RunManager manager,
                                                                         std::string run_id) {
  auto cancelling = manager.cancel_run(run_id, orchestration::CancelReason::user_requested());
  co_await std::move(cancelling);
  // The run's task stops through its registered token; one table serves both
  // the live control and the run's tasks.
  orchestration::cancel_registered_run(run_id);
  auto marked = db::run_db_call([&] {
    auto lock = core::core_db_lock(*core);
    return repos::cancel_subagent_runs_of_root(lock.connection(), run_id);
  });
  if (!marked) co_return std::unexpected(marked.error().text());
  co_return std::expected<void, std::string>{};
}

}  // namespace hadrel::app::runs
