// The process-group kill guard: a job's group is signalled only when the job
// really leads a group of its own that is not the core's group, and never for
// process 0 or 1. Safe for concurrent use.
#pragma once

#include <cstdint>
#include <functional>

namespace hadrel::app::jobs {

enum class SpawnMode : std::uint8_t { direct, process_group };

// The system calls the guard makes; tests replace them.
struct ProcessGroupSystem {
  std::function<std::int32_t(std::int32_t pid)> group_of;  // negative when the lookup failed
  std::function<std::int32_t()> own_group;
  std::function<void(std::int32_t pgid)> kill_group;       // SIGKILL to the whole group
};

const ProcessGroupSystem& real_process_group_system();

// Acts only for SpawnMode::process_group and a non-negative pid; answers
// whether a signal was sent. Refusals are logged as warnings.
bool kill_process_group(SpawnMode mode, std::int32_t pid,
                        const ProcessGroupSystem& system = real_process_group_system());

}  // namespace hadrel::app::jobs
