// The process-wide registry of background sub-agents: per entry the parent
// session, whether it finished and when. Sub-agent delegation fills it; tool
// exposure counts the running ones of a session. Safe for concurrent use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace hadrel::app::agent_tools {

inline constexpr std::int64_t kFinishedSubagentRetentionMs = 600'000;

struct BackgroundSubagentEntry {
  std::string parent_session_id;
  bool finished = false;
  std::optional<std::int64_t> finished_at_ms;  // wall clock
};

void register_background_subagent(std::string key, BackgroundSubagentEntry entry);
void update_background_subagent(std::string_view key, bool finished, std::optional<std::int64_t> finished_at_ms);

// Prunes finished entries without a finish time or finished at least 600,000 ms
// before `now_ms`, then counts the session's unfinished entries.
std::size_t count_running_background_subagents(std::string_view session_id, std::int64_t now_ms);
std::size_t count_running_background_subagents(std::string_view session_id);

}  // namespace hadrel::app::agent_tools
