#include <hadrel_lib/agent/tools/background_subagents.hpp>

#include <map>
#include <mutex>

#include <hadrel_util/clock.hpp>

namespace hadrel::app::agent_tools {
namespace background_subagents_detail {

struct Registry {
  std::mutex mutex;
  std::map<std::string, BackgroundSubagentEntry, std::less<>> entries;
};

Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace background_subagents_detail

namespace bsd = background_subagents_detail;

void register_background_subagent(std::string key, BackgroundSubagentEntry entry) {
  std::lock_guard lock(bsd::registry().mutex);
  bsd::registry().entries[std::move(key)] = std::move(entry);
}

void update_background_subagent(std::string_view key, bool finished, std::optional<std::int64_t> finished_at_ms) {
  std::lock_guard lock(bsd::registry().mutex);
  const auto found = bsd::registry().entries.find(key);
  if (found == bsd::registry().entries.end()) return;
  found->second.finished = finished;
  found->second.finished_at_ms = finished_at_ms;
}

std::size_t count_running_background_subagents(std::string_view session_id, std::int64_t now_ms) {
  std::lock_guard lock(bsd::registry().mutex);
  auto& entries = bsd::registry().entries;
  std::erase_if(entries, [now_ms](const auto& item) {
    const BackgroundSubagentEntry& e = item.second;
    return e.finished && (!e.finished_at_ms || now_ms - *e.finished_at_ms >= kFinishedSubagentRetentionMs);
  });
  std::size_t running = 0;
  for (const auto& [key, e] : entries) {
    if (!e.finished && e.parent_session_id == session_id) ++running;
  }
  return running;
}

std::size_t count_running_background_subagents(std::string_view session_id) {
  return count_running_background_subagents(session_id, util::now_unix_ms());
}

}  // namespace hadrel::app::agent_tools
