// A child process run on a thread of its own: the thread starts it, reaps it
// whenever it ends and stops it when its kill flag is set. What the foreground
// executors and the GUI opener wait on; a job that adopts a foreground child
// takes over its end through `on_finished`.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <hadrel_util/process_runner.hpp>

namespace hadrel::app::shell_tool {

// Shared by the runner thread and the waiters: every field but `kill` is guarded by `mutex`.
struct ChildRun {
  std::mutex mutex;
  std::condition_variable changed;
  bool started = false;
  bool done = false;
  int pid = -1;
  std::optional<std::expected<util::ProcessOutput, util::ProcessError>> result;
  // Set while the child runs: the runner then calls it once the child ended,
  // with whether its wait status is known and that status.
  std::function<void(bool, int)> on_finished;
  std::shared_ptr<std::atomic<bool>> kill = std::make_shared<std::atomic<bool>>(false);

  // Waits (with `lock` held on `mutex`) until the child runs or could not be
  // started; true when it runs or ran.
  bool wait_started(std::unique_lock<std::mutex>& lock);
};

// Starts `command` on a runner thread of its own, bounded by `bound`. `io`
// keeps its output hooks; its start hook is the run's own.
void start_child_run(const std::shared_ptr<ChildRun>& run, std::shared_ptr<const util::ProcessCommand> command,
                     std::chrono::nanoseconds bound, util::ProcessIo io);

}  // namespace hadrel::app::shell_tool
