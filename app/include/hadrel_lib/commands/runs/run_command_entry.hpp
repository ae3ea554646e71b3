// The one entry of the run commands (the agent backend's runs and the
// channel host's inbound messages): it takes the whole start request, awaits
// the run start and returns its outcome unchanged; dropping it cancels the start.
#pragma once

#include <hadrel_lib/commands/runs/start_run.hpp>

#include <boost/asio/awaitable.hpp>

namespace hadrel::app::runs {

boost::asio::awaitable<StartRunOutcome> start_run_command(StartRunRequest request);

}  // namespace hadrel::app::runs
