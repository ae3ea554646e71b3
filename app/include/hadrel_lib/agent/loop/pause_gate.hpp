// The run pause gate: before a run talks to its model it must still be
// registered with the run manager, not cancelled and not paused. The gate
// returns at once for an active run and waits while the run is paused; the
// wait holds no lock and is woken by a resume, a stop or the run's own
// cancellation. Safe for concurrent use.
#pragma once

#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include <hadrel_util/cancellation_token.hpp>

namespace hadrel::app::agent_loop {

// Nothing for an active run; "run not active: <id>" for a run without a
// control entry; "run cancelled" when its token or its control entry is
// cancelled, also while it waits.
boost::asio::awaitable<std::expected<void, std::string>> wait_until_run_active(std::string run_id,
                                                                                util::CancellationToken cancel);

}  // namespace hadrel::app::agent_loop
