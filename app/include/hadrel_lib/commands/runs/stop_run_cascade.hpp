// Stops a run everywhere it lives: in the run manager, in the process-wide
// run controls, and in the store, where its unfinished sub-agent runs are
// marked cancelled.
#pragma once

#include <hadrel_core/core_state.hpp>
#include <hadrel_orchestration/run_manager/manager.hpp>

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <string>

namespace hadrel::app::runs {

// Fails only when the sub-agent update fails, with the database error's
// text; the in-memory cancellations stay in force then. Unknown runs succeed.
boost::asio::awaitable<std::expected<void, std::string>> stop_run_cascade(std::shared_ptr<core::CoreState> core,
                                                                         orchestration::RunManager manager,
                                                                         std::string run_id);

}  // namespace hadrel::app::runs
