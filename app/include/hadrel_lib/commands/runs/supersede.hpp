// A new run of a session supersedes the session's other active runs: each is
// cancelled in the run manager with the reason replaced, its run control and
// child runs are cancelled, and its unfinished sub-agent runs are marked
// cancelled in the store.
#pragma once

#include <hadrel_core/core_state.hpp>
#include <hadrel_orchestration/run_manager/manager.hpp>

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <vector>

namespace hadrel::app::runs {

// The session's active runs by the store, oldest first; empty when the store
// cannot be read.
std::vector<std::string> active_session_run_ids(const core::CoreState& core, std::string_view session_id);

// `live_run_ids` are the session's runs the registry of live runs holds. One
// run after the other, every id but `run_id`; store failures are ignored.
boost::asio::awaitable<void> cancel_superseded_runs(std::shared_ptr<core::CoreState> core,
                                                    orchestration::RunManager manager,
                                                    std::vector<std::string> live_run_ids, std::string session_id,
                                                    std::string run_id);

}  // namespace hadrel::app::runs
