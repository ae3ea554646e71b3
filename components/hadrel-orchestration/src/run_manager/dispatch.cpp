// The lane dispatcher, the worker supervision task and the completion
// procedure through which every run ends.
#include <hadrel_orchestration/run_manager/manager.hpp>

#include <hadrel_util/runtime.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <limits>

#include "manager_state.hpp"

// g++ 12 inlines the coroutine frame's class-specific operator new (which
// takes its memory from aligned_alloc) into some ramps and then reports the
// matching class-specific operator delete as a mismatch; the pair is correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "one_shot.hpp"

namespace hadrel::orchestration::manager_detail {


// Everything the worker supervision task needs, handed over in a one-slot holder.
struct WorkerJob {
  RunSpec spec;
  std::shared_ptr<RunWorkerFactory> factory;
  util::CancellationToken cancel;
  std::shared_ptr<RunAdmissionPermit> permit;
  std::int64_t queued_generation = 0;
  std::int64_t started_generation = 0;
};

struct JobHolder {
  std::mutex mutex;
  std::optional<WorkerJob> job;  // guarded by mutex

  std::optional<WorkerJob> take() {
    std::lock_guard lock(mutex);
    return std::exchange(job, std::nullopt);
  }
};

// Keeps the factory alive for as long as the future it built.
boost::asio::awaitable<RunWorkerOutcome> run_worker_future(std::shared_ptr<RunWorkerFactory> factory,
                                                           RunWorkerContext context) {
  auto future = factory->start(std::move(context));
  co_return co_await std::move(future);
}

boost::asio::awaitable<void> join_run_worker(StatePtr st, std::shared_ptr<JobHolder> holder,
                                             util::CancellationToken shutdown) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto taken = holder->take();
  if (!taken) co_return;
  WorkerJob job = std::move(*taken);

  // The run's future is a task of its own, so a panic or an abort of it shows
  // in its result and never reaches this task.
  auto [sender, receiver] = one_shot_detail::make_one_shot<RunWorkerOutcome>();
  auto result = std::make_shared<one_shot_detail::Sender<RunWorkerOutcome>>(std::move(sender));
  util::Runtime* runtime = util::Runtime::current();
  auto executor = runtime != nullptr ? runtime->executor() : co_await boost::asio::this_coro::executor;
  RunWorkerContext context{job.spec, job.started_generation, job.cancel, job.permit};
  boost::asio::co_spawn(boost::asio::make_strand(executor), run_worker_future(job.factory, std::move(context)),
                        [result](std::exception_ptr e, RunWorkerOutcome outcome) {
                          if (e) {
                            outcome = RunWorkerOutcome::failed("run_worker_panicked", util::panic_text(e),
                                                               std::string("invariant_violation"));
                          }
                          result->send(std::move(outcome));
                        });
  result.reset();  // only the spawned task's handler holds the sending end now

  auto on_shutdown = shutdown.cancelled();
  auto finished = receiver.wait();
  auto race = std::move(on_shutdown) || std::move(finished);
  auto first = co_await std::move(race);
  RunWorkerOutcome outcome;
  if (first.index() == 0) {
    // The run stops on its own through its token; it is not awaited further.
    job.cancel.cancel();
    outcome = RunWorkerOutcome::cancelled(CancelReason::shutdown());
  } else if (auto& ended = std::get<1>(first); ended) {
    outcome = std::move(*ended);
  } else {
    outcome = RunWorkerOutcome::failed("run_worker_join_failed", "task ended without a result",
                                       std::string("invariant_violation"));
  }
  auto completing = complete_run_worker(st, std::move(outcome), job.spec, job.started_generation, std::move(job.permit));
  co_await std::move(completing);
}

// Keeps a run that asks to wait in its lane without a worker. Returns the
// outcome to settle the run with instead when it was cancelled or the wait
// could not be stored; none when the run now waits or no longer owns its lane.
boost::asio::awaitable<std::optional<RunWorkerOutcome>> keep_waiting(StatePtr st, RunWorkerOutcome outcome,
                                                                     RunSpec spec, std::int64_t started_generation,
                                                                     std::shared_ptr<RunAdmissionPermit> permit) {
  std::optional<CancelReason> recorded;
  {
    std::lock_guard lock(st->lanes_mutex);
    auto it = st->lanes.find(spec.session_id);
    if (it == st->lanes.end() || !it->second.holds(spec.run_id, started_generation)) co_return std::nullopt;
    recorded = it->second.active->cancel_reason;
    if (!recorded) it->second.active->wait_in_progress = true;
  }
  if (recorded) co_return RunWorkerOutcome::cancelled(*recorded);
  auto entering = st->config.store->enter_run_wait(spec.run_id, started_generation, outcome.wait_kind(), outcome.wait_id());
  auto entered = co_await std::move(entering);
  std::optional<CancelReason> cancelled_meanwhile;
  {
    std::lock_guard lock(st->lanes_mutex);
    auto it = st->lanes.find(spec.session_id);
    if (it == st->lanes.end() || !it->second.holds(spec.run_id, started_generation)) co_return std::nullopt;
    ActiveRun& active = *it->second.active;
    active.wait_in_progress = false;
    cancelled_meanwhile = active.cancel_reason;
    if (!cancelled_meanwhile && entered) {
      active.parked = true;
      if (permit) release_running_slot(*permit);
      active.permit = permit;  // the run keeps its lane and its place in the process while it waits
    }
  }
  if (cancelled_meanwhile) {
    auto requesting = st->config.store->request_run_cancel(spec.run_id, *cancelled_meanwhile);
    (void)co_await std::move(requesting);
    co_return RunWorkerOutcome::cancelled(*cancelled_meanwhile);
  }
  if (!entered) {
    co_return RunWorkerOutcome::failed("WAIT_STATE_PERSIST_FAILED",
                                       fmt::format("无法持久化等待态，任务已停止：{}", entered.error()));
  }
  record_event(*st, RunManagerEvent{RunManagerEvent::Tag::waiting, spec.run_id, spec.session_id, std::nullopt,
                                    std::nullopt});
  co_return std::nullopt;
}

boost::asio::awaitable<void> complete_run_worker(StatePtr st, RunWorkerOutcome outcome, RunSpec spec,
                                                 std::int64_t started_generation,
                                                 std::shared_ptr<RunAdmissionPermit> permit) {
  if (outcome.kind() == RunWorkerOutcome::Kind::waiting) {
    auto keeping = keep_waiting(st, std::move(outcome), spec, started_generation, permit);
    auto settle_with = co_await std::move(keeping);
    if (!settle_with) co_return;
    outcome = std::move(*settle_with);
  }

  std::optional<CancelReason> recorded;
  {
    std::lock_guard lock(st->lanes_mutex);
    auto it = st->lanes.find(spec.session_id);
    if (it != st->lanes.end() && it->second.holds(spec.run_id, started_generation)) {
      recorded = it->second.active->cancel_reason;
    }
  }
  if (recorded && (outcome.kind() == RunWorkerOutcome::Kind::succeeded ||
                   outcome.kind() == RunWorkerOutcome::Kind::cancelled)) {
    outcome = RunWorkerOutcome::cancelled(*recorded);
  }
  RunTerminalOutcome terminal = outcome.normalize().value_or(RunTerminalOutcome::failed(
      "invariant_violation", "worker returned a non-terminal outcome after wait normalization"));

  std::optional<ActiveRun> owner;
  bool started = false;
  std::int64_t write_generation = 0;
  {
    std::lock_guard lock(st->lanes_mutex);
    auto it = st->lanes.find(spec.session_id);
    if (it == st->lanes.end() || !it->second.holds(spec.run_id, started_generation)) co_return;
    ActiveRun& active = *it->second.active;
    active.permit.reset();
    started = active.persisted_running_generation == started_generation;
    write_generation = active.recorded_generation;
  }
  permit.reset();  // the admission goes back before the write
  auto writing = started ? st->config.store->persist_run_terminal(spec.run_id, write_generation, terminal)
                         : st->config.store->persist_unstarted_run_terminal(spec.run_id, write_generation, terminal);
  auto written = co_await std::move(writing);
  if (!written) terminal = terminal_persist_failed(written.error());
  {
    std::lock_guard lock(st->lanes_mutex);
    auto it = st->lanes.find(spec.session_id);
    if (it != st->lanes.end() && it->second.holds(spec.run_id, started_generation)) {
      owner = std::exchange(it->second.active, std::nullopt);
    }
  }
  record_ended(*st, spec, terminal);
  if (owner && owner->completion) owner->completion->send(std::move(terminal));
  if (written && owner) unregister_if_own(spec, owner->marker);
  auto restarting = restart_lane(st, spec.session_id);
  co_await std::move(restarting);
}

boost::asio::awaitable<void> lane_dispatch(StatePtr st, std::string session_id, util::CancellationToken shutdown) {
  std::optional<PendingRun> next;
  std::int64_t new_generation = 0;
  bool exhausted = false;
  {
    std::lock_guard lock(st->lanes_mutex);
    RunLane& lane = st->lanes[session_id];
    if (lane.active || lane.reserved_replacements > 0) co_return;
    auto* queue = !lane.replacements.empty() ? &lane.replacements : &lane.ordinary;
    if (queue->empty()) co_return;
    next.emplace(std::move(queue->front()));
    queue->pop_front();
    const std::int64_t base = std::max(lane.generation, next->run.queued_generation);
    if (base == std::numeric_limits<std::int64_t>::max()) {
      exhausted = true;
    } else {
      new_generation = base + 1;
      lane.generation = new_generation;
      ActiveRun active;
      active.spec = next->run.spec;
      active.completion.emplace(std::move(next->completion));
      active.cancel = next->run.cancel;
      active.started_generation = new_generation;
      active.recorded_generation = next->run.queued_generation;
      active.marker = next->run.marker;
      lane.active.emplace(std::move(active));
    }
  }
  QueuedRun run = std::move(next->run);
  if (exhausted) {
    auto settling = settle_unstarted(st, run.spec, run.queued_generation, run.marker, std::move(next->completion),
                                     RunTerminalOutcome::failed("run_generation_exhausted",
                                                                "run generation exhausted before execution"));
    co_await std::move(settling);
    auto restarting = restart_lane(st, session_id);
    co_await std::move(restarting);
    co_return;
  }

  auto admitting = st->config.admission->admit_run(st->config.tenant_key, run.spec.source == RunSource::scheduler,
                                                   run.cancel, shutdown);
  auto admitted = co_await std::move(admitting);
  if (!admitted) {
    const std::string& code = admitted.error();
    RunWorkerOutcome refused =
        code == kRunCancelledRefusal || code == kSupervisorShutdownRefusal
            ? RunWorkerOutcome::cancelled(code == kSupervisorShutdownRefusal || !st->accepting.load()
                                              ? CancelReason::shutdown()
                                              : CancelReason::replaced())
            : RunWorkerOutcome::failed(code, code);
    auto completing = complete_run_worker(st, std::move(refused), run.spec, new_generation, nullptr);
    co_await std::move(completing);
    co_return;
  }
  std::shared_ptr<RunAdmissionPermit> permit = std::move(*admitted);

  auto starting = st->config.store->start_queued_run(run.spec.run_id, run.queued_generation, new_generation);
  auto running = co_await std::move(starting);
  if (!running) {
    // A stop that moved the row to cancel_requested since admission is why
    // the running state was refused: the run ends cancelled, not failed.
    std::optional<CancelReason> recorded;
    {
      std::lock_guard lock(st->lanes_mutex);
      RunLane& lane = st->lanes[session_id];
      if (lane.holds(run.spec.run_id, new_generation)) recorded = lane.active->cancel_reason;
    }
    RunWorkerOutcome unstarted =
        recorded ? RunWorkerOutcome::cancelled(*recorded)
                 : RunWorkerOutcome::failed("running_persist_failed",
                                            fmt::format("无法持久化运行态，任务未启动：{}", running.error()));
    auto completing = complete_run_worker(st, std::move(unstarted), run.spec, new_generation, std::move(permit));
    co_await std::move(completing);
    co_return;
  }
  {
    std::lock_guard lock(st->lanes_mutex);
    RunLane& lane = st->lanes[session_id];
    if (!lane.holds(run.spec.run_id, new_generation)) co_return;
    lane.active->persisted_running_generation = new_generation;
    lane.active->recorded_generation = new_generation;
    lane.active->permit = permit;
  }
  record_event(*st, RunManagerEvent{RunManagerEvent::Tag::started, run.spec.run_id, session_id, std::nullopt,
                                    std::nullopt});

  auto supervisor = obtain_supervisor(*st);
  if (!supervisor) {
    auto completing = complete_run_worker(
        st, RunWorkerOutcome::failed("task_supervisor_unavailable", supervisor.error()), run.spec, new_generation,
        std::move(permit));
    co_await std::move(completing);
    co_return;
  }
  auto holder = std::make_shared<JobHolder>();
  holder->job = WorkerJob{run.spec, run.factory, run.cancel, permit, run.queued_generation, new_generation};
  permit.reset();
  auto spawned = supervisor->spawn_cancellable(
      fmt::format("run-worker:{}", run.spec.run_id), std::nullopt, std::nullopt, 0,
      [st, holder](util::CancellationToken token) { return join_run_worker(st, holder, std::move(token)); });
  if (!spawned) {
    if (auto job = holder->take()) {
      auto completing = complete_run_worker(
          st, RunWorkerOutcome::failed(std::string(kTaskSupervisorClosed),
                                       std::string(util::spawn_error_message(spawned.error()))),
          run.spec, new_generation, std::move(job->permit));
      co_await std::move(completing);
    }
  }
}

}  // namespace hadrel::orchestration::manager_detail
#pragma GCC diagnostic pop
