// The run's copy of its session's messages, kept in the loop state between
// steps: each refresh reads only what was stored since the last one, and the
// whole history again when the session changed in any other way.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <hadrel_db/db_error.hpp>

namespace hadrel::app::agent_loop {

struct LoopState;

// Brings state.history up to date with the store (empty without a store).
// A history replaced in the loop state since the last refresh is read again whole.
boost::asio::awaitable<db::DbStatus> refresh_history(LoopState& state);

}  // namespace hadrel::app::agent_loop
