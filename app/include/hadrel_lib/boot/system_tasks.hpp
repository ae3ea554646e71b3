// Start-up reconciliation of the system scheduled tasks: the memory
// housekeeping placeholder exists, and retired system tasks stay disabled.
#pragma once

#include <hadrel_util/host_paths.hpp>

namespace hadrel::db {
class DbConnection;
}

namespace hadrel::app {

// Never fails: problems are reported on stderr or in the log. Reads only when
// the stored tasks already are as this release wants them.
void reconcile_system_tasks(const util::HostPaths& paths);
// The same on a connection already open to the main store.
void reconcile_system_tasks(db::DbConnection& conn);

}  // namespace hadrel::app
