// The agent core's per-session state around archived tool output that edits
// of a session's history touch: a lock that retrieval waits on while messages
// are deleted, reverted or forked, and a counter that tells cached retrieval
// state it is stale. Process-wide; entries are created on first use. Safe for
// concurrent use.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>

namespace hadrel::core {

// The session's lock, created when absent; the same lock for every caller.
std::shared_ptr<std::mutex> session_tool_output_lock(std::string_view session_id);

// Adds one to the session's counter, stopping at the largest value.
void bump_session_invalidation_counter(std::string_view session_id);

// The session's counter; 0 when it was never bumped.
std::uint64_t session_invalidation_count(std::string_view session_id);

}  // namespace hadrel::core
