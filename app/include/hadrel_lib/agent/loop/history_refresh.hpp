// The run's copy of its session's messages, kept in the loop state between
// steps: each refresh reads only what was stored since the last one, and the
// whole history again when the session changed in any other way. The steps
// rewrite their working history (pruning, compact views), never the kept copy.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <vector>

#include <hadrel_db/db_error.hpp>
#include <hadrel_repos/message_record.hpp>

namespace hadrel::app::agent_loop {

struct LoopState;

// Makes `working` equal to `kept`, copying only the messages that differ:
// between two refreshes a step rewrites few of them. Messages count as equal
// only when their JSON values would also be written the same.
void sync_working_history(std::vector<repos::MessageRecord>& working, const std::vector<repos::MessageRecord>& kept);

// Brings state.stored_history up to date with the store and copies it into
// state.history (both empty without a store).
boost::asio::awaitable<db::DbStatus> refresh_history(LoopState& state);

}  // namespace hadrel::app::agent_loop
