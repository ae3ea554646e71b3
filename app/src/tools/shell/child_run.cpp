#include <hadrel_lib/tools/shell/child_run.hpp>

#include <csignal>
#include <thread>
#include <utility>

namespace hadrel::app::shell_tool {

bool ChildRun::wait_started(std::unique_lock<std::mutex>& lock) {
  changed.wait(lock, [this] { return started || done; });
  return started;
}

void start_child_run(const std::shared_ptr<ChildRun>& run, std::shared_ptr<const util::ProcessCommand> command,
                     std::chrono::nanoseconds bound, util::ProcessIo io) {
  // Weak: the hooks live in the runner's frame, which already holds the run.
  std::weak_ptr<ChildRun> weak = run;
  io.on_started = [weak](int pid) {
    auto state = weak.lock();
    if (!state) return;
    {
      std::lock_guard lock(state->mutex);
      state->pid = pid;
      state->started = true;
    }
    state->changed.notify_all();
  };
  std::thread([run, command = std::move(command), bound, io = std::move(io)] {
    auto kill = run->kill;
    auto done = util::run_process(*command, bound, [kill] { return kill->load(); }, io);
    std::function<void(bool, int)> finished;
    {
      std::lock_guard lock(run->mutex);
      run->done = true;
      run->result = done;
      finished = std::move(run->on_finished);
    }
    run->changed.notify_all();
    if (finished) {
      // A child stopped through its kill flag was reaped by the runner; its status is then known without an exit code.
      const bool known = done.has_value() || done.error().kind == util::ProcessErrorKind::interrupted;
      finished(known, done ? done->status : SIGKILL);
    }
  }).detach();
}

}  // namespace hadrel::app::shell_tool
