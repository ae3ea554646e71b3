#include <hadrel_lib/tools/jobs/process_group_kill.hpp>

#include <hadrel_util/log.hpp>

#include <csignal>
#include <unistd.h>

namespace hadrel::app::jobs {

const ProcessGroupSystem& real_process_group_system() {
  static const ProcessGroupSystem system{
      [](std::int32_t pid) { return static_cast<std::int32_t>(::getpgid(pid)); },
      [] { return static_cast<std::int32_t>(::getpgrp()); },
      [](std::int32_t pgid) { ::killpg(pgid, SIGKILL); },
  };
  return system;
}

bool kill_process_group(SpawnMode mode, std::int32_t pid, const ProcessGroupSystem& system) {
  if (mode != SpawnMode::process_group || pid < 0) return false;
  auto log = util::logger("tolvane::process");
  if (pid <= 1) {
    log->warn("refused unsafe process-group kill pid={}", pid);
    return false;
  }
  // A process that is gone gives a failed lookup, which never matches its pid.
  const std::int32_t observed = system.group_of(pid);
  const std::int32_t current = system.own_group();
  if (observed != pid || observed == current) {
    log->warn("refused unverified process-group kill pid={} observed_pgid={} current_pgid={}", pid, observed,
              current);
    return false;
  }
  system.kill_group(pid);
  return true;
}

}  // namespace hadrel::app::jobs
