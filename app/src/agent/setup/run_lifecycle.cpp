#include <hadrel_lib/agent/setup/run_lifecycle.hpp>

#include <hadrel_lib/agent/run/params.hpp>
#include <hadrel_lib/agent/setup/run_cells.hpp>

namespace hadrel::app::agent_setup {

std::shared_ptr<agent_loop::RunLifecycle> ensure_lifecycle_registry(const agent_run::RunParams& params) {
  return params.cells->lifecycle.with([&](std::shared_ptr<agent_loop::RunLifecycle>& slot) {
    if (!slot) slot = agent_loop::make_run_lifecycle(params.run_id, params.session_id);
    return slot;
  });
}

}  // namespace hadrel::app::agent_setup
