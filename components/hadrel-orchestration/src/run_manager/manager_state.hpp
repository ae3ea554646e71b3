// The shared state behind every RunManager handle and the steps that the
// submission, dispatch, supervision and shutdown code share. The lanes lock
// is held only for short sections, never across a store write, an admission
// wait, a delivery or a spawn.
#pragma once

#include <hadrel_orchestration/run_manager/manager.hpp>

#include <atomic>
#include <deque>
#include <map>
#include <mutex>

namespace hadrel::orchestration::manager_detail {

struct PendingRun {
  QueuedRun run;
  RunCompletionSender completion;
};

// The run that owns a lane: from dispatch until its completion (also while
// it waits without a worker).
struct ActiveRun {
  RunSpec spec;
  std::optional<RunCompletionSender> completion;
  util::CancellationToken cancel;
  std::int64_t started_generation = 0;
  // The queued generation until the running state is stored, then the started one.
  std::int64_t recorded_generation = 0;
  std::optional<std::int64_t> persisted_running_generation;
  std::shared_ptr<RunAdmissionPermit> permit;
  std::optional<CancelReason> cancel_reason;
  bool wait_in_progress = false;
  bool parked = false;
  std::optional<RunControlMarkerRef> marker;
};

struct RunLane {
  std::optional<ActiveRun> active;
  std::deque<PendingRun> replacements;
  std::deque<PendingRun> ordinary;
  std::size_t reserved_ordinary = 0;
  std::size_t reserved_replacements = 0;
  std::int64_t generation = 0;

  std::size_t occupancy() const {
    return replacements.size() + ordinary.size() + reserved_ordinary + reserved_replacements;
  }
  bool holds(std::string_view run_id, std::int64_t started_generation) const {
    return active && active->spec.run_id == run_id && active->started_generation == started_generation;
  }
};

struct ManagerState {
  explicit ManagerState(RunManagerConfig c) : config(std::move(c)) {}

  RunManagerConfig config;
  std::mutex lanes_mutex;
  std::map<std::string, RunLane, std::less<>> lanes;  // guarded by lanes_mutex
  mutable std::mutex events_mutex;
  std::deque<RunManagerEvent> events;  // guarded by events_mutex
  std::atomic<bool> accepting{true};
  std::mutex supervisor_mutex;
  std::optional<util::TaskSpawner> supervisor;  // guarded by supervisor_mutex
  std::shared_ptr<const int> identity = std::make_shared<const int>(0);
};

using StatePtr = std::shared_ptr<ManagerState>;

std::expected<util::TaskSpawner, std::string> obtain_supervisor(ManagerState& st);
std::expected<std::uint64_t, std::string> spawn_lane_dispatch(const StatePtr& st, const std::string& session_id);

void record_event(ManagerState& st, RunManagerEvent event);
void record_ended(ManagerState& st, const RunSpec& spec, const RunTerminalOutcome& outcome);

void unregister_if_own(const RunSpec& spec, const std::optional<RunControlMarkerRef>& marker);

// Ends a run that never ran under `generation`: writes its unstarted terminal,
// records and delivers the outcome.
boost::asio::awaitable<void> settle_unstarted(StatePtr st, RunSpec spec, std::int64_t generation,
                                              std::optional<RunControlMarkerRef> marker,
                                              RunCompletionSender completion, RunTerminalOutcome outcome);

// Settles a waiting run without a worker as Cancelled(reason) when the lane
// still holds it under `started_generation`, then starts the lane's next pass.
boost::asio::awaitable<void> settle_parked(StatePtr st, std::string session_id, std::string run_id,
                                           std::int64_t started_generation, CancelReason reason);

// Asks the lane's active run to stop: the cancel request is stored (unless its
// wait is being written), the stop is recorded and its token cancelled; a
// waiting run is settled at once.
struct ActiveStop {
  RunSpec spec;
  std::int64_t started_generation = 0;
  CancelReason reason;
  bool wait_in_progress = false;
  bool parked = false;
  util::CancellationToken cancel;
};
boost::asio::awaitable<void> stop_active(StatePtr st, ActiveStop stop);

// Starts the lane's next pass; when that cannot be done, ends the lane's queued runs.
boost::asio::awaitable<void> restart_lane(StatePtr st, std::string session_id);

boost::asio::awaitable<void> fail_lane_queue(StatePtr st, std::string session_id, std::string code,
                                             std::string message);

// The completion procedure every run ends through, started or not.
boost::asio::awaitable<void> complete_run_worker(StatePtr st, RunWorkerOutcome outcome, RunSpec spec,
                                                 std::int64_t started_generation,
                                                 std::shared_ptr<RunAdmissionPermit> permit);

// One dispatcher pass of a lane.
boost::asio::awaitable<void> lane_dispatch(StatePtr st, std::string session_id, util::CancellationToken shutdown);

}  // namespace hadrel::orchestration::manager_detail
