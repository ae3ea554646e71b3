#include <hadrel_lib/run/live_run_controls.hpp>

namespace hadrel::app {

void register_live_run_control(std::string run_id, std::shared_ptr<LiveRunControl> control) {
  (void)orchestration::install_run_control(run_id, std::move(control));
}

void remove_live_run_control(std::string_view run_id, const std::shared_ptr<LiveRunControl>& control) {
  orchestration::unregister_run_control_if(run_id, control);
}

bool has_live_run_control(std::string_view run_id) { return orchestration::is_run_registered(run_id); }

}  // namespace hadrel::app
