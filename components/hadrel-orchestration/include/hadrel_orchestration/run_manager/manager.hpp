// The run manager: runs submitted per session into lanes that execute one run
// at a time, admitted within the process and tenant limits, moved to running
// under a fresh generation, executed by a supervised worker that survives the
// run's panics, and settled with exactly one terminal write before the
// submitter hears the outcome and the lane's next run starts.
#pragma once

#include <hadrel_orchestration/run_manager/admission.hpp>
#include <hadrel_orchestration/run_manager/completion.hpp>
#include <hadrel_orchestration/run_manager/lifecycle.hpp>
#include <hadrel_orchestration/run_manager/orchestration_profile.hpp>
#include <hadrel_orchestration/run_manager/run_control.hpp>
#include <hadrel_orchestration/run_manager/run_vocabulary.hpp>
#include <hadrel_orchestration/run_manager/terminals.hpp>
#include <hadrel_util/cancellation_token.hpp>
#include <hadrel_util/task_spawner.hpp>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace hadrel::orchestration {

struct RunSpec {
  std::string run_id{};
  std::string session_id{};
  std::optional<std::string> input_message_id{};
  RunFeatures features{};
  bool queue_behind = false;  // wait behind the lane's active run instead of replacing it
  RunMode mode = RunMode::execute;
  RunSource source = RunSource::local;  // scheduler runs are the exclusive ones
};

// What a run's future is started with.
struct RunWorkerContext {
  RunSpec spec;
  std::int64_t generation = 0;
  util::CancellationToken cancel;
  std::shared_ptr<RunAdmissionPermit> permit;
};

// Builds the run's future when the run starts. The factory is kept alive
// until that future has ended.
class RunWorkerFactory {
 public:
  virtual ~RunWorkerFactory() = default;
  virtual boost::asio::awaitable<RunWorkerOutcome> start(RunWorkerContext context) = 0;
};

template <class F>
class FunctionRunWorkerFactory final : public RunWorkerFactory {
 public:
  explicit FunctionRunWorkerFactory(F body) : body_(std::move(body)) {}
  boost::asio::awaitable<RunWorkerOutcome> start(RunWorkerContext context) override {
    return body_(std::move(context));
  }

 private:
  F body_;
};

// `body`: RunWorkerContext -> awaitable<RunWorkerOutcome>.
template <class F>
std::shared_ptr<RunWorkerFactory> make_run_worker_factory(F body) {
  return std::make_shared<FunctionRunWorkerFactory<F>>(std::move(body));
}

struct QueuedRun {
  RunSpec spec{};
  std::shared_ptr<RunWorkerFactory> factory{};
  util::CancellationToken cancel{};
  std::int64_t queued_generation = 0;  // the row's generation when it was queued
  std::optional<RunControlMarkerRef> marker{};
};

// Proof that a submission went through this manager's own start path.
struct SubmissionPermit {
  std::shared_ptr<const void> identity{};
  std::shared_ptr<const void> gate_permit{};
};

// An optional gate that the run start asks for a permit before it submits.
class RunSubmissionGate {
 public:
  enum class Refusal { unavailable, denied };
  virtual ~RunSubmissionGate() = default;
  virtual boost::asio::awaitable<std::expected<std::shared_ptr<const void>, Refusal>> acquire() = 0;
};

struct SubmitOptions {
  SubmissionPermit permit{};
  bool check_wait_barrier = false;
};

struct SubmitResult {
  std::string text;  // "accepted", or the refusal code
  RunCompletionReceiver completion;
  bool queued = false;
};

// Submission refusals (each the code and message of the delivered failure).
inline constexpr std::string_view kSubmissionPermitMismatch = "submission_permit_mismatch";
inline constexpr std::string_view kRunManagerShuttingDown = "run_manager_shutting_down";
inline constexpr std::string_view kWaitBarrierUnavailable = "wait_barrier_unavailable";
inline constexpr std::string_view kSessionWaiting = "session_waiting";
inline constexpr std::string_view kQueueFull = "queue_full";
inline constexpr std::string_view kQueuedFailed = "queued_failed";
inline constexpr std::string_view kQueueStateInvariant = "queue_state_invariant";
inline constexpr std::string_view kTaskSupervisorClosed = "task_supervisor_closed";

struct RunManagerEvent {
  enum class Tag : std::uint8_t {
    ended_succeeded = 0,
    ended_cancelled = 1,
    ended_failed = 2,
    ended_needs_reconciliation = 3,
    queued = 4,
    started = 5,
    stop_requested = 6,
    waiting = 7,
    refused = 9,
  };
  Tag tag = Tag::queued;
  std::string run_id;
  std::string session_id;
  std::optional<RunTerminalOutcome> outcome;  // the run-ended tags
  std::optional<std::string> text;            // the refused tag: "queue_full" or "queued_failed"
};

struct RunManagerConfig {
  std::shared_ptr<RunAdmissionController> admission;
  std::string tenant_key;  // "db:" followed by the main database path
  std::shared_ptr<RunLifecycleStore> store;
  std::shared_ptr<RunSubmissionGate> gate{};
  std::size_t lane_capacity = 20;  // queued plus reserved submissions per session
};

namespace manager_detail {
struct ManagerState;
}

// A handle, cheap to copy; every copy shares one manager. Safe for concurrent use.
class RunManager {
 public:
  explicit RunManager(RunManagerConfig config);

  // The manager's task supervisor, created on first use on the current runtime.
  std::expected<util::TaskSpawner, std::string> task_supervisor() const;
  // Starts one dispatcher pass of the session's lane under the supervisor.
  std::expected<std::uint64_t, std::string> spawn_run_worker(const std::string& session_id) const;

  SubmissionPermit issue_submission_permit(std::shared_ptr<const void> gate_permit = {}) const;
  const std::shared_ptr<RunSubmissionGate>& submission_gate() const noexcept;
  const std::string& tenant_key() const noexcept;
  bool accepting() const noexcept;

  // Queues the run in its session's lane. Every result carries a receiver; a
  // refused run's receiver already holds its failure.
  boost::asio::awaitable<SubmitResult> submit_run(QueuedRun run, SubmitOptions options) const;
  // Cancels the run wherever it is: a queued run ends unstarted, an active one
  // is asked to stop (a waiting one is settled at once). Unknown runs: nothing.
  boost::asio::awaitable<void> cancel_run(std::string run_id, CancelReason reason,
                                          std::optional<std::int64_t> expected_generation = {}) const;
  // Empties the session's queues, ending each run unstarted as Failed{code, message}.
  boost::asio::awaitable<void> fail_lane_queue(std::string session_id, std::string code, std::string message) const;

  // Stops admission, settles every run the manager holds (running runs are
  // cancelled, waiting and queued ones stored as cancelled for shutdown) and
  // shuts the task supervisor down with `grace`.
  boost::asio::awaitable<util::ShutdownReport> shutdown(std::chrono::milliseconds grace) const;

  // The most recent manager events, oldest first (at most kRunManagerEventsKept).
  std::vector<RunManagerEvent> events() const;

 private:
  std::shared_ptr<manager_detail::ManagerState> state_;
};

inline constexpr std::size_t kRunManagerEventsKept = 4096;

}  // namespace hadrel::orchestration
