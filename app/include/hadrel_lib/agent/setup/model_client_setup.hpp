// The last stretch of loop setup before the first turn's preparation: the
// run-level context state (token economy, shell and runtime guidance, the
// session's context epoch), the purge of orphaned queued input, and, for a
// run that continues a quick answer, the web evidence the quick answer
// already gathered. Each function blocks on the store or the file system.
#pragma once

#include <nlohmann/json.hpp>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace hadrel::db {
class DbConnection;
}

namespace hadrel::app::agent_setup {

inline constexpr std::string_view kUpgradeReceiptPrefix = "读取升级回执失败：";
inline constexpr std::string_view kPurgeSkippedPrefix = "[message_queue] orphan purge skipped: ";

// An earlier web_fetch / web_search call of the session with its matching result.
struct PriorWebOutcome {
  std::string call_id;
  std::string name;
  std::string arguments;
  std::string result;
  bool is_error = false;
  bool operator==(const PriorWebOutcome&) const = default;
};

// The session's "context-epoch.json"; an empty object when it is missing or unreadable.
nlohmann::json read_context_epoch(const std::filesystem::path& data_root, std::string_view session_id);

// Purges queued input of runs that are no longer active and reports on
// standard error: the skip line when the store fails, the count when rows went.
void purge_orphaned_queue_input(const std::string& db_path);

// The web_fetch and web_search calls of the session whose result message
// answers their call id, in order; the failing exit's text when unreadable.
std::expected<std::vector<PriorWebOutcome>, std::string> prior_web_outcomes(db::DbConnection& conn,
                                                                            std::string_view session_id);

}  // namespace hadrel::app::agent_setup
