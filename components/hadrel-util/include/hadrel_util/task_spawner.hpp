// Named background tasks with ids, a registry of those still running, counted
// outcomes and an orderly shutdown with a grace period.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <hadrel_util/cancellation_token.hpp>
#include <hadrel_util/runtime.hpp>

namespace hadrel::util {

namespace task_spawner_internal {
struct SharedState;
}  // namespace task_spawner_internal

enum class SpawnError { runtime_unavailable, shutting_down };

// The text of what a panicking task threw; "task panicked" when it carried none.
std::string panic_text(const std::exception_ptr& e);

// "task runtime is unavailable" / "task supervisor is shutting down".
std::string_view spawn_error_message(SpawnError error) noexcept;

struct TaskDescriptor {
  std::string name;
  std::uint64_t id = 0;
  std::optional<std::string> first_label;   // meaning owned by the spawning component
  std::optional<std::string> second_label;  // meaning owned by the spawning component
  std::uint8_t task_class = 0;              // carried, never interpreted
};

enum class TaskFailureKind { aborted, panicked, exceeded_shutdown_grace };

struct TaskFailureRecord {
  std::string message;
  TaskDescriptor task;
  TaskFailureKind kind;
};

struct ShutdownReport {
  bool graceful = false;
  std::uint64_t accepted = 0;
  std::uint64_t completed = 0;
  std::uint64_t cancelled = 0;
  std::uint64_t failed = 0;
  std::uint64_t panicked = 0;
  std::uint64_t timed_out = 0;  // tasks aborted because the grace period ran out
};

// Safe for concurrent use; copies are handles to one shared state.
//
// A task body is a coroutine; it must not capture what dies before it ends (a
// lambda coroutine passed to spawn() is destroyed at the end of the call). Its
// exceptions never reach the caller: they are counted and recorded as panics.
// Each task runs on its own strand of the runtime (so does what it spawns on
// its own executor). Aborting a task cancels its current wait (operation_aborted);
// a body that never waits cannot be stopped early.
class TaskSpawner {
 public:
  using MakeBody = std::move_only_function<boost::asio::awaitable<void>(CancellationToken)>;

  // A spawner on the runtime of the calling thread.
  static std::expected<TaskSpawner, SpawnError> create();
  // A spawner on the given executor.
  static TaskSpawner create_on(boost::asio::any_io_executor executor);

  // Starts `body` and returns its id. After shutdown began the body is dropped
  // unrun and nothing is counted.
  std::expected<std::uint64_t, SpawnError> spawn(std::string name, std::optional<std::string> first_label,
                                                 std::optional<std::string> second_label, std::uint8_t task_class,
                                                 boost::asio::awaitable<void> body);

  // As spawn(), with a body made by `make_body` from a child of the token that
  // shutdown cancels. `make_body` is kept until the task ends (its captures
  // may be used by the body) and must not call back into this spawner.
  std::expected<std::uint64_t, SpawnError> spawn_cancellable(std::string name, std::optional<std::string> first_label,
                                                             std::optional<std::string> second_label,
                                                             std::uint8_t task_class, MakeBody make_body);

  // Stops admission for good, cancels the tasks' tokens, waits at most `grace`
  // for every task to end, then aborts the rest and waits up to 100 ms more.
  boost::asio::awaitable<ShutdownReport> shutdown(std::chrono::milliseconds grace) const;

  // Abnormal endings so far, in the order they were recorded.
  std::vector<TaskFailureRecord> failures() const;

 private:
  explicit TaskSpawner(std::shared_ptr<task_spawner_internal::SharedState> state);
  std::shared_ptr<task_spawner_internal::SharedState> state_;
};

// The runtime of the calling thread; outside any runtime, a process-wide
// runtime created on first use (worker threads "hadrel-task-spawner-legacy")
// and kept until the process ends.
Runtime& task_runtime_handle();

}  // namespace hadrel::util
