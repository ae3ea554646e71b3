// The run's lifecycle registry as the run start obtains it: one registry per
// run, kept in the run's cells, created on first use with the run-audit
// observers. The registry, its points and their dispatch are the turn loop's
// RunLifecycle. Safe for concurrent use: the cell's lock is held while the
// registry is looked up or built, so a run gets exactly one.
#pragma once

#include <memory>

#include <hadrel_lib/agent/loop/run_lifecycle.hpp>

namespace hadrel::app::agent_run {
struct RunParams;
}

namespace hadrel::app::agent_setup {

using agent_runtime::LifecycleHookPoint;

// The run's registry, created on the first call with a run-audit hook at every
// point but the two tool points; none for a run id that is not a stable id.
std::shared_ptr<agent_loop::RunLifecycle> ensure_lifecycle_registry(const agent_run::RunParams& params);

}  // namespace hadrel::app::agent_setup
