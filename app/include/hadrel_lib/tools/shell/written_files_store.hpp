// Backs the process-wide written-files registry with the session store: the
// record, load and check hooks go to the `session_artifacts` rows. Installed
// once per process at core start; each hook does nothing (answers none) while
// the core state is gone.
#pragma once

#include <memory>

namespace hadrel::core {
struct CoreState;
}  // namespace hadrel::core

namespace hadrel::app::shell_tool {

// True when this call installed the hooks (only the first call of a process does).
bool install_session_hooks(std::weak_ptr<const core::CoreState> core);

}  // namespace hadrel::app::shell_tool
