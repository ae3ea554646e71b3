// The process-wide table of live run controls, keyed by run id: the run
// control registry of the run manager, seen from the stdio host, which
// prunes its registry with it.
#pragma once

#include <hadrel_orchestration/run_manager/run_control.hpp>

#include <memory>
#include <string>
#include <string_view>

namespace hadrel::app {

// The identity of one live run's registration.
using LiveRunControl = orchestration::RunControlMarker;

// Registers `control` for `run_id`, replacing an earlier entry.
void register_live_run_control(std::string run_id, std::shared_ptr<LiveRunControl> control);

// Removes the entry of `run_id` only when it is `control`.
void remove_live_run_control(std::string_view run_id, const std::shared_ptr<LiveRunControl>& control);

bool has_live_run_control(std::string_view run_id);

}  // namespace hadrel::app
