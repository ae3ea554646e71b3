// Start-up reconciliation of the system scheduled tasks: the memory
// housekeeping placeholder exists, and retired system tasks stay disabled.
#pragma once

#include <hadrel_util/host_paths.hpp>

namespace hadrel::app {

// Never fails: problems are reported on stderr or in the log.
void reconcile_system_tasks(const util::HostPaths& paths);

}  // namespace hadrel::app
