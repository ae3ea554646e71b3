// The run input queue commands of the runs group: what the user typed while a
// run was busy, listed, edited, moved, cancelled and handed to the run early,
// each change guarded by the revision the shell last saw. Every body runs
// under the core lock on the calling thread.
#pragma once

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include <hadrel_lib/host/product_dispatch/command_errors.hpp>

namespace hadrel::app::product_dispatch {

// enqueue_run_input, update_run_input, move_run_input, cancel_run_input,
// clear_run_input_queue, dispatch_run_input_now, list_run_input_queue;
// nullopt for any other name.
std::optional<CommandResult> run_input_queue_command(const core::CoreState& core, std::string_view name,
                                                     const nlohmann::json& args);

}  // namespace hadrel::app::product_dispatch
