#include <hadrel_agent_runtime/session_request_index.hpp>

#include <algorithm>

namespace hadrel::agent_runtime {

void index_session_request(SessionRequestIndex& index, std::string_view session_id, std::string_view request_id) {
  auto& list = index[std::string(session_id)];
  std::erase(list, request_id);
  list.emplace_back(request_id);
}

void unindex_session_request(SessionRequestIndex& index, std::string_view session_id, std::string_view request_id) {
  auto found = index.find(std::string(session_id));
  if (found == index.end()) return;
  std::erase(found->second, request_id);
  if (found->second.empty()) index.erase(found);
}

void unindex_request_everywhere(SessionRequestIndex& index, std::string_view request_id) {
  for (auto it = index.begin(); it != index.end();) {
    std::erase(it->second, request_id);
    it = it->second.empty() ? index.erase(it) : std::next(it);
  }
}

std::optional<std::string> latest_session_request(const SessionRequestIndex& index, std::string_view session_id) {
  auto found = index.find(std::string(session_id));
  if (found == index.end() || found->second.empty()) return std::nullopt;
  return found->second.back();
}

std::vector<std::string> session_requests(const SessionRequestIndex& index, std::string_view session_id) {
  auto found = index.find(std::string(session_id));
  return found == index.end() ? std::vector<std::string>{} : found->second;
}

}  // namespace hadrel::agent_runtime
