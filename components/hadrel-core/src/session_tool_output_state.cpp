#include <hadrel_core/session_tool_output_state.hpp>

#include <limits>
#include <map>
#include <string>

namespace hadrel::core {

namespace session_tool_output_state_detail {

struct ToolOutputState {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<std::mutex>, std::less<>> locks;  // GUARDED_BY(mutex)
  std::map<std::string, std::uint64_t, std::less<>> counters;             // GUARDED_BY(mutex)
};

ToolOutputState& tool_output_state() {
  static ToolOutputState state;
  return state;
}

}  // namespace session_tool_output_state_detail

std::shared_ptr<std::mutex> session_tool_output_lock(std::string_view session_id) {
  auto& state = session_tool_output_state_detail::tool_output_state();
  std::lock_guard lock(state.mutex);
  auto found = state.locks.find(session_id);
  if (found == state.locks.end())
    found = state.locks.emplace(std::string(session_id), std::make_shared<std::mutex>()).first;
  return found->second;
}

void bump_session_invalidation_counter(std::string_view session_id) {
  auto& state = session_tool_output_state_detail::tool_output_state();
  std::lock_guard lock(state.mutex);
  auto found = state.counters.find(session_id);
  if (found == state.counters.end()) found = state.counters.emplace(std::string(session_id), 0).first;
  if (found->second != std::numeric_limits<std::uint64_t>::max()) ++found->second;
}

std::uint64_t session_invalidation_count(std::string_view session_id) {
  auto& state = session_tool_output_state_detail::tool_output_state();
  std::lock_guard lock(state.mutex);
  const auto found = state.counters.find(session_id);
  return found == state.counters.end() ? 0 : found->second;
}

}  // namespace hadrel::core
