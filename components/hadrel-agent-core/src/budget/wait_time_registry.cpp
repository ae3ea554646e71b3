#include <hadrel_agent_core/budget/wait_time_registry.hpp>

#include <limits>
#include <map>
#include <mutex>
#include <string>

namespace hadrel::agent_core {
namespace wait_time_detail {

struct Registry {
  std::mutex mutex;
  std::map<std::string, SessionWaitTotals, std::less<>> totals;
};

Registry& registry() {
  static Registry instance;
  return instance;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace wait_time_detail

void add_wait_time(WaitKind kind, std::string_view session_id, std::uint64_t ms) {
  auto& r = wait_time_detail::registry();
  std::lock_guard guard(r.mutex);
  auto found = r.totals.find(session_id);
  if (found == r.totals.end()) found = r.totals.emplace(std::string(session_id), SessionWaitTotals{}).first;
  auto& slot = kind == WaitKind::approval ? found->second.approval_ms : found->second.user_answer_ms;
  slot = wait_time_detail::saturating_add(slot, ms);
}

SessionWaitTotals session_wait_totals(std::string_view session_id) {
  auto& r = wait_time_detail::registry();
  std::lock_guard guard(r.mutex);
  auto found = r.totals.find(session_id);
  return found == r.totals.end() ? SessionWaitTotals{} : found->second;
}

}  // namespace hadrel::agent_core
