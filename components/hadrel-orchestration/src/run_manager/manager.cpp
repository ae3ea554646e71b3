#include <hadrel_orchestration/run_manager/manager.hpp>

#include <hadrel_util/stderr_line.hpp>

#include <fmt/format.h>

#include "manager_state.hpp"

// g++ 12 inlines the coroutine frame's class-specific operator new (which
// takes its memory from aligned_alloc) into some ramps and then reports the
// matching class-specific operator delete as a mismatch; the pair is correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace hadrel::orchestration {
namespace manager_detail {

std::expected<util::TaskSpawner, std::string> obtain_supervisor(ManagerState& st) {
  std::lock_guard lock(st.supervisor_mutex);
  if (!st.supervisor) {
    auto created = util::TaskSpawner::create();
    if (!created) return std::unexpected(std::string(util::spawn_error_message(created.error())));
    st.supervisor.emplace(std::move(*created));
  }
  if (!st.supervisor) return std::unexpected(std::string("task supervisor initialization failed"));
  return *st.supervisor;
}

std::expected<std::uint64_t, std::string> spawn_lane_dispatch(const StatePtr& st, const std::string& session_id) {
  auto supervisor = obtain_supervisor(*st);
  if (!supervisor) {
    util::write_stderr_line(fmt::format("[run-manager] task supervisor unavailable: {}", supervisor.error()));
    return std::unexpected(std::move(supervisor.error()));
  }
  auto spawned = supervisor->spawn_cancellable(
      fmt::format("run-manager-start-next:{}", session_id), std::string("run-manager-start-next"), std::nullopt, 0,
      [st, session_id](util::CancellationToken shutdown) { return lane_dispatch(st, session_id, std::move(shutdown)); });
  if (!spawned) return std::unexpected(std::string(util::spawn_error_message(spawned.error())));
  return *spawned;
}

void record_event(ManagerState& st, RunManagerEvent event) {
  std::lock_guard lock(st.events_mutex);
  st.events.push_back(std::move(event));
  while (st.events.size() > kRunManagerEventsKept) st.events.pop_front();
}

void record_ended(ManagerState& st, const RunSpec& spec, const RunTerminalOutcome& outcome) {
  RunManagerEvent event;
  event.tag = static_cast<RunManagerEvent::Tag>(static_cast<std::uint8_t>(outcome.kind()));
  event.run_id = spec.run_id;
  event.session_id = spec.session_id;
  event.outcome = outcome;
  record_event(st, std::move(event));
}

void record_simple(ManagerState& st, RunManagerEvent::Tag tag, const RunSpec& spec,
                   std::optional<std::string> text = std::nullopt) {
  record_event(st, RunManagerEvent{tag, spec.run_id, spec.session_id, std::nullopt, std::move(text)});
}

void unregister_if_own(const RunSpec& spec, const std::optional<RunControlMarkerRef>& marker) {
  if (marker) unregister_run_control_if(spec.run_id, *marker);
}

boost::asio::awaitable<void> settle_unstarted(StatePtr st, RunSpec spec, std::int64_t generation,
                                              std::optional<RunControlMarkerRef> marker,
                                              RunCompletionSender completion, RunTerminalOutcome outcome) {
  auto writing = st->config.store->persist_unstarted_run_terminal(spec.run_id, generation, outcome);
  auto written = co_await std::move(writing);
  RunTerminalOutcome final = written ? std::move(outcome) : unstarted_terminal_persist_failed(written.error());
  record_ended(*st, spec, final);
  completion.send(std::move(final));
  if (written) unregister_if_own(spec, marker);
}

boost::asio::awaitable<void> restart_lane(StatePtr st, std::string session_id) {
  if (auto spawned = spawn_lane_dispatch(st, session_id); !spawned) {
    auto failing = fail_lane_queue(st, session_id, std::string(kTaskSupervisorClosed), spawned.error());
    co_await std::move(failing);
  }
}

boost::asio::awaitable<void> settle_parked(StatePtr st, std::string session_id, std::string run_id,
                                           std::int64_t started_generation, CancelReason reason) {
  std::optional<ActiveRun> vacated;
  {
    std::lock_guard lock(st->lanes_mutex);
    auto it = st->lanes.find(session_id);
    if (it == st->lanes.end() || !it->second.holds(run_id, started_generation)) co_return;
    vacated = std::exchange(it->second.active, std::nullopt);
  }
  vacated->permit.reset();  // the admission goes back before the write
  auto writing =
      st->config.store->persist_run_terminal(run_id, vacated->recorded_generation, RunTerminalOutcome::cancelled(reason));
  auto written = co_await std::move(writing);
  RunTerminalOutcome final =
      written ? RunTerminalOutcome::cancelled(std::move(reason)) : terminal_persist_failed(written.error());
  record_ended(*st, vacated->spec, final);
  if (vacated->completion) vacated->completion->send(std::move(final));
  if (written) unregister_if_own(vacated->spec, vacated->marker);
  auto restarting = restart_lane(st, std::move(session_id));
  co_await std::move(restarting);
}

boost::asio::awaitable<void> stop_active(StatePtr st, ActiveStop stop) {
  // While the wait is being written the completion stores the cancel request itself.
  if (!stop.wait_in_progress) {
    auto requesting = st->config.store->request_run_cancel(stop.spec.run_id, stop.reason);
    (void)co_await std::move(requesting);
  }
  record_simple(*st, RunManagerEvent::Tag::stop_requested, stop.spec);
  stop.cancel.cancel();
  if (stop.parked) {
    auto settling = settle_parked(st, stop.spec.session_id, stop.spec.run_id, stop.started_generation, stop.reason);
    co_await std::move(settling);
  }
}

boost::asio::awaitable<void> fail_lane_queue(StatePtr st, std::string session_id, std::string code,
                                             std::string message) {
  std::vector<PendingRun> removed;
  {
    std::lock_guard lock(st->lanes_mutex);
    auto it = st->lanes.find(session_id);
    if (it == st->lanes.end()) co_return;
    RunLane& lane = it->second;
    for (auto* queue : {&lane.replacements, &lane.ordinary}) {
      for (auto& pending : *queue) removed.push_back(std::move(pending));
      queue->clear();
    }
    lane.reserved_ordinary = 0;
    lane.reserved_replacements = 0;
  }
  for (auto& pending : removed) {
    auto settling = settle_unstarted(st, pending.run.spec, pending.run.queued_generation, pending.run.marker,
                                     std::move(pending.completion), RunTerminalOutcome::failed(code, message));
    co_await std::move(settling);
  }
}

// A refusal: the outcome Failed{code, code} is in the receiver already.
SubmitResult refuse(std::string_view code, RunCompletionChannel channel) {
  channel.sender.send(RunTerminalOutcome::failed(std::string(code), std::string(code)));
  return SubmitResult{std::string(code), std::move(channel.receiver), false};
}

boost::asio::awaitable<SubmitResult> submit(StatePtr st, QueuedRun run, SubmitOptions options) {
  auto channel = make_run_completion();
  if (options.permit.identity != st->identity) co_return refuse(kSubmissionPermitMismatch, std::move(channel));
  if (!st->accepting.load()) co_return refuse(kRunManagerShuttingDown, std::move(channel));
  const std::string session_id = run.spec.session_id;
  if (options.check_wait_barrier) {
    auto checking = st->config.store->has_wait_barrier(session_id);
    auto barrier = co_await std::move(checking);
    if (!barrier) co_return refuse(kWaitBarrierUnavailable, std::move(channel));
    if (*barrier) co_return refuse(kSessionWaiting, std::move(channel));
  }

  bool replacement = false;
  bool full = false;
  std::optional<ActiveStop> replaced;
  {
    std::lock_guard lock(st->lanes_mutex);
    RunLane& lane = st->lanes[session_id];
    if (lane.occupancy() >= st->config.lane_capacity) {
      full = true;
    } else if (run.spec.queue_behind || !lane.active) {
      ++lane.reserved_ordinary;
    } else {
      replacement = true;
      ++lane.reserved_replacements;
      ActiveRun& active = *lane.active;
      active.cancel_reason = CancelReason::replaced();
      replaced = ActiveStop{active.spec,     active.started_generation, CancelReason::replaced(),
                            active.wait_in_progress, active.parked,     active.cancel};
    }
  }
  if (full) {
    record_simple(*st, RunManagerEvent::Tag::refused, run.spec, std::string(kQueueFull));
    auto failing = st->config.store->fail_run(run.spec.run_id, std::string(kQueueFull));
    (void)co_await std::move(failing);
    co_return refuse(kQueueFull, std::move(channel));
  }
  if (replaced) {
    auto stopping = stop_active(st, std::move(*replaced));
    co_await std::move(stopping);
  }

  auto queueing = st->config.store->mark_run_queued(
      QueuedRunRow{run.spec.run_id, run.spec.source, run.spec.mode, run.spec.input_message_id});
  auto queued = co_await std::move(queueing);
  if (!queued) {
    channel.sender.send(RunTerminalOutcome::needs_reconciliation(
        "QUEUED_PERSIST_FAILED", fmt::format("无法确认队列持久化，任务未启动：{}", queued.error())));
    {
      std::lock_guard lock(st->lanes_mutex);
      RunLane& lane = st->lanes[session_id];
      std::size_t& reserved = replacement ? lane.reserved_replacements : lane.reserved_ordinary;
      if (reserved > 0) --reserved;
    }
    record_simple(*st, RunManagerEvent::Tag::refused, run.spec, std::string(kQueuedFailed));
    auto restarting = restart_lane(st, session_id);
    co_await std::move(restarting);
    co_return SubmitResult{std::string(kQueuedFailed), std::move(channel.receiver), false};
  }

  bool placed = false;
  const RunSpec spec = run.spec;
  {
    std::lock_guard lock(st->lanes_mutex);
    RunLane& lane = st->lanes[session_id];
    std::size_t& reserved = replacement ? lane.reserved_replacements : lane.reserved_ordinary;
    if (reserved > 0) {
      --reserved;
      (replacement ? lane.replacements : lane.ordinary)
          .push_back(PendingRun{std::move(run), std::move(channel.sender)});
      placed = true;
    }
  }
  if (!placed) co_return refuse(kQueueStateInvariant, std::move(channel));
  record_simple(*st, RunManagerEvent::Tag::queued, spec);
  // A replacement also asks for a pass: its predecessor may have ended before
  // it was queued, and a pass finding the lane busy ends without effect.
  auto restarting = restart_lane(st, session_id);
  co_await std::move(restarting);
  co_return SubmitResult{"accepted", std::move(channel.receiver), true};
}

boost::asio::awaitable<void> cancel(StatePtr st, std::string run_id, CancelReason reason,
                                    std::optional<std::int64_t> expected_generation) {
  std::optional<PendingRun> dequeued;
  std::optional<ActiveStop> stop;
  {
    std::lock_guard lock(st->lanes_mutex);
    for (auto& [session_id, lane] : st->lanes) {
      for (auto* queue : {&lane.replacements, &lane.ordinary}) {
        for (auto it = queue->begin(); it != queue->end(); ++it) {
          if (it->run.spec.run_id != run_id) continue;
          if (expected_generation && it->run.queued_generation != *expected_generation) continue;
          dequeued.emplace(std::move(*it));
          queue->erase(it);
          break;
        }
        if (dequeued) break;
      }
      if (dequeued) break;
      if (lane.active && lane.active->spec.run_id == run_id &&
          (!expected_generation || lane.active->started_generation == *expected_generation)) {
        ActiveRun& active = *lane.active;
        active.cancel_reason = reason;
        stop = ActiveStop{active.spec, active.started_generation, reason, active.wait_in_progress, active.parked,
                          active.cancel};
        break;
      }
    }
  }
  if (dequeued) {
    auto settling = settle_unstarted(st, dequeued->run.spec, dequeued->run.queued_generation, dequeued->run.marker,
                                     std::move(dequeued->completion), RunTerminalOutcome::cancelled(std::move(reason)));
    co_await std::move(settling);
  } else if (stop) {
    auto stopping = stop_active(st, std::move(*stop));
    co_await std::move(stopping);
  }
}

}  // namespace manager_detail

using namespace manager_detail;

RunManager::RunManager(RunManagerConfig config) : state_(std::make_shared<ManagerState>(std::move(config))) {}

std::expected<util::TaskSpawner, std::string> RunManager::task_supervisor() const {
  return obtain_supervisor(*state_);
}

std::expected<std::uint64_t, std::string> RunManager::spawn_run_worker(const std::string& session_id) const {
  return spawn_lane_dispatch(state_, session_id);
}

SubmissionPermit RunManager::issue_submission_permit(std::shared_ptr<const void> gate_permit) const {
  return SubmissionPermit{state_->identity, std::move(gate_permit)};
}

const std::shared_ptr<RunSubmissionGate>& RunManager::submission_gate() const noexcept { return state_->config.gate; }

const std::string& RunManager::tenant_key() const noexcept { return state_->config.tenant_key; }

bool RunManager::accepting() const noexcept { return state_->accepting.load(); }

boost::asio::awaitable<SubmitResult> RunManager::submit_run(QueuedRun run, SubmitOptions options) const {
  return submit(state_, std::move(run), std::move(options));
}

boost::asio::awaitable<void> RunManager::cancel_run(std::string run_id, CancelReason reason,
                                                    std::optional<std::int64_t> expected_generation) const {
  return cancel(state_, std::move(run_id), std::move(reason), expected_generation);
}

boost::asio::awaitable<void> RunManager::fail_lane_queue(std::string session_id, std::string code,
                                                         std::string message) const {
  return manager_detail::fail_lane_queue(state_, std::move(session_id), std::move(code), std::move(message));
}

std::vector<RunManagerEvent> RunManager::events() const {
  std::lock_guard lock(state_->events_mutex);
  return {state_->events.begin(), state_->events.end()};
}

}  // namespace hadrel::orchestration
#pragma GCC diagnostic pop
