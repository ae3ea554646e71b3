// The run manager's part of the process shutdown: admission stops, every run
// the manager holds is settled, and the task supervisor is shut down within
// its grace period.
#include <hadrel_orchestration/run_manager/manager.hpp>

#include "manager_state.hpp"

namespace hadrel::orchestration {
namespace manager_detail {

struct ReleasedRun {
  RunSpec spec;
  std::optional<RunControlMarkerRef> marker;
};

struct ParkedRun {
  RunSpec spec;
  std::int64_t started_generation = 0;
};

boost::asio::awaitable<util::ShutdownReport> shut_down(StatePtr st, std::chrono::milliseconds grace) {
  st->accepting.store(false);

  std::vector<PendingRun> pending;
  std::vector<ReleasedRun> released;
  std::vector<ActiveStop> running;
  std::vector<ParkedRun> parked;
  {
    std::lock_guard lock(st->lanes_mutex);
    for (auto& [session_id, lane] : st->lanes) {
      for (auto* queue : {&lane.replacements, &lane.ordinary}) {
        for (auto& p : *queue) pending.push_back(std::move(p));
        queue->clear();
      }
      if (!lane.active) continue;
      ActiveRun& active = *lane.active;
      if (active.parked && !active.wait_in_progress && active.spec.features.durable_wait) {
        // A durable wait outlives the process exactly as stored; its waiter
        // learns that no outcome will come.
        released.push_back(ReleasedRun{active.spec, active.marker});
        lane.active.reset();
        continue;
      }
      active.cancel_reason = CancelReason::shutdown();
      if (active.parked && !active.wait_in_progress) {
        parked.push_back(ParkedRun{active.spec, active.started_generation});
      } else {
        running.push_back(ActiveStop{active.spec, active.started_generation, CancelReason::shutdown(),
                                     active.wait_in_progress, false, active.cancel});
      }
    }
  }

  for (const auto& r : released) unregister_if_own(r.spec, r.marker);
  for (auto& r : running) {
    r.cancel.cancel();
    auto requesting = st->config.store->request_run_cancel(r.spec.run_id, CancelReason::shutdown());
    (void)co_await std::move(requesting);
  }
  for (auto& p : parked) {
    auto requesting = st->config.store->request_run_cancel(p.spec.run_id, CancelReason::shutdown());
    (void)co_await std::move(requesting);
    auto settling =
        settle_parked(st, p.spec.session_id, p.spec.run_id, p.started_generation, CancelReason::shutdown());
    co_await std::move(settling);
  }
  for (auto& p : pending) {
    auto settling = settle_unstarted(st, p.run.spec, p.run.queued_generation, p.run.marker, std::move(p.completion),
                                     RunTerminalOutcome::cancelled(CancelReason::shutdown()));
    co_await std::move(settling);
  }

  auto supervisor = obtain_supervisor(*st);
  if (!supervisor) co_return util::ShutdownReport{};
  auto stopping = supervisor->shutdown(grace);
  co_return co_await std::move(stopping);
}

}  // namespace manager_detail

boost::asio::awaitable<util::ShutdownReport> RunManager::shutdown(std::chrono::milliseconds grace) const {
  return manager_detail::shut_down(state_, grace);
}

}  // namespace hadrel::orchestration
