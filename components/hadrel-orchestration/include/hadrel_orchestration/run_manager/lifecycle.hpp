// The one port through which a run's durable status changes. Every operation
// is a compare-and-set on the row's state version (most also on its
// generation) journalled in the same transaction; a lost compare-and-set is
// an error, never a success.
#pragma once

#include <hadrel_orchestration/run_manager/run_vocabulary.hpp>
#include <hadrel_orchestration/run_manager/terminals.hpp>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

namespace hadrel::orchestration {

// Errors are the texts callers show: the database error's display text or
// one of the messages below.
template <class T>
using LifecycleResult = std::expected<T, std::string>;
using LifecycleStatus = std::expected<void, std::string>;

inline constexpr std::string_view kWaitBarrierSessionRequired = "wait barrier session is required";
inline constexpr std::string_view kQueueTransitionRejected = "run queue transition rejected";
inline constexpr std::string_view kQueueSnapshotChanged = "run queue snapshot changed";
inline constexpr std::string_view kQueueGenerationRejected = "run queue generation/state transition rejected";
inline constexpr std::string_view kStaleWaitRejected = "stale wait generation rejected";
inline constexpr std::string_view kGenerationStateRejected = "run lifecycle generation/state transition rejected";

// What mark_run_queued journals about the run.
struct QueuedRunRow {
  std::string run_id;
  RunSource source = RunSource::local;
  RunMode mode = RunMode::execute;
  std::optional<std::string> input_message_id{};
};

// Safe for concurrent use; implementations keep no lock across a wait.
class RunLifecycleStore {
 public:
  virtual ~RunLifecycleStore() = default;

  // True when the session has a wait that still holds its runs back.
  virtual boost::asio::awaitable<LifecycleResult<bool>> has_wait_barrier(std::string session_id) = 0;
  virtual boost::asio::awaitable<LifecycleStatus> ensure_run_queued(QueuedRunRow run) = 0;
  virtual boost::asio::awaitable<LifecycleStatus> mark_run_queued(QueuedRunRow run) = 0;
  virtual boost::asio::awaitable<LifecycleStatus> resume_run_running(std::string run_id, std::int64_t generation) = 0;
  virtual boost::asio::awaitable<LifecycleStatus> start_queued_run(std::string run_id, std::int64_t expected_generation,
                                                                   std::int64_t new_generation) = 0;
  virtual boost::asio::awaitable<LifecycleStatus> request_run_cancel(std::string run_id, CancelReason reason) = 0;
  virtual boost::asio::awaitable<LifecycleStatus> enter_run_wait(std::string run_id, std::int64_t generation,
                                                                 WaitKind kind, std::string wait_id) = 0;
  // The terminal status of the attempt `generation`.
  virtual boost::asio::awaitable<LifecycleStatus> persist_run_terminal(std::string run_id, std::int64_t generation,
                                                                       RunTerminalOutcome outcome) = 0;
  // The same for a run that never ran under `generation`: only while the row
  // is queued or cancel_requested.
  virtual boost::asio::awaitable<LifecycleStatus> persist_unstarted_run_terminal(std::string run_id,
                                                                                 std::int64_t generation,
                                                                                 RunTerminalOutcome outcome) = 0;
  // Failed with `code` as code and message, from the current state, any generation.
  virtual boost::asio::awaitable<LifecycleStatus> fail_run(std::string run_id, std::string code) = 0;
};

// How a busy retry waits; the default sleeps the calling thread.
using LifecyclePause = std::function<void(std::chrono::milliseconds)>;

// Attempts of the retried operations while the store is busy (pauses 3, 5, 7 ms).
inline constexpr int kLifecycleAttempts = 4;

// The store over the main database file: a fresh connection per call, the SQL
// on the runtime's blocking pool. Safe for concurrent use.
class DbRunLifecycleStore final : public RunLifecycleStore {
 public:
  explicit DbRunLifecycleStore(std::string db_path, LifecyclePause pause = {});

  const std::string& db_path() const noexcept { return db_path_; }

  boost::asio::awaitable<LifecycleResult<bool>> has_wait_barrier(std::string session_id) override;
  boost::asio::awaitable<LifecycleStatus> ensure_run_queued(QueuedRunRow run) override;
  boost::asio::awaitable<LifecycleStatus> mark_run_queued(QueuedRunRow run) override;
  boost::asio::awaitable<LifecycleStatus> resume_run_running(std::string run_id, std::int64_t generation) override;
  boost::asio::awaitable<LifecycleStatus> start_queued_run(std::string run_id, std::int64_t expected_generation,
                                                           std::int64_t new_generation) override;
  boost::asio::awaitable<LifecycleStatus> request_run_cancel(std::string run_id, CancelReason reason) override;
  boost::asio::awaitable<LifecycleStatus> enter_run_wait(std::string run_id, std::int64_t generation, WaitKind kind,
                                                         std::string wait_id) override;
  boost::asio::awaitable<LifecycleStatus> persist_run_terminal(std::string run_id, std::int64_t generation,
                                                               RunTerminalOutcome outcome) override;
  boost::asio::awaitable<LifecycleStatus> persist_unstarted_run_terminal(std::string run_id, std::int64_t generation,
                                                                         RunTerminalOutcome outcome) override;
  boost::asio::awaitable<LifecycleStatus> fail_run(std::string run_id, std::string code) override;

  // The blocking bodies of the operations above, for callers already off the
  // runtime's worker threads.
  LifecycleResult<bool> has_wait_barrier_now(std::string_view session_id) const;
  LifecycleStatus mark_run_queued_now(const QueuedRunRow& run) const;
  LifecycleStatus resume_run_running_now(std::string_view run_id, std::int64_t generation) const;
  LifecycleStatus start_queued_run_now(std::string_view run_id, std::int64_t expected_generation,
                                       std::int64_t new_generation) const;
  LifecycleStatus request_run_cancel_now(std::string_view run_id, const CancelReason& reason) const;
  LifecycleStatus enter_run_wait_now(std::string_view run_id, std::int64_t generation, WaitKind kind,
                                     std::string_view wait_id) const;
  LifecycleStatus persist_terminal_now(std::string_view run_id, std::int64_t generation,
                                       const RunTerminalOutcome& outcome, bool unstarted) const;
  LifecycleStatus fail_run_now(std::string_view run_id, std::string_view code) const;

 private:
  std::string db_path_;
  LifecyclePause pause_;
};

}  // namespace hadrel::orchestration
