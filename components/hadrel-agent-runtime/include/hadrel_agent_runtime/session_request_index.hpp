// The per-session order of open request ids (questions, approvals): the last
// id of a session's list is its latest request. A plain map; the registry
// that owns one guards it with its own lock.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace hadrel::agent_runtime {

using SessionRequestIndex = std::unordered_map<std::string, std::vector<std::string>>;

// Moves `request_id` to the end of the session's list (adding it when missing).
void index_session_request(SessionRequestIndex& index, std::string_view session_id, std::string_view request_id);
// Removes every occurrence; a list left empty goes with its key.
void unindex_session_request(SessionRequestIndex& index, std::string_view session_id, std::string_view request_id);
// Removes `request_id` from every session's list.
void unindex_request_everywhere(SessionRequestIndex& index, std::string_view request_id);
std::optional<std::string> latest_session_request(const SessionRequestIndex& index, std::string_view session_id);
// A copy of the session's list, oldest first.
std::vector<std::string> session_requests(const SessionRequestIndex& index, std::string_view session_id);

}  // namespace hadrel::agent_runtime
