#include <hadrel_lib/agent/setup/model_client_setup.hpp>

#include <hadrel_agent_runtime/message_queue.hpp>
#include <hadrel_db/connection.hpp>
#include <hadrel_repos/messages_repo.hpp>
#include <hadrel_util/host_paths.hpp>
#include <hadrel_util/stderr_line.hpp>

#include <fmt/format.h>

#include <fstream>
#include <map>
#include <sstream>

namespace hadrel::app::agent_setup {

nlohmann::json read_context_epoch(const std::filesystem::path& data_root, std::string_view session_id) {
  auto dir = util::validated_session_dir(data_root, session_id);
  if (!dir) return nlohmann::json::object();
  std::ifstream in(*dir / "context-epoch.json");
  if (!in) return nlohmann::json::object();
  std::stringstream text;
  text << in.rdbuf();
  auto parsed = nlohmann::json::parse(text.str(), nullptr, false);
  return parsed.is_object() ? parsed : nlohmann::json::object();
}

void purge_orphaned_queue_input(const std::string& db_path) {
  auto conn = db::open_db_connection(db_path);
  if (!conn) {
    util::write_stderr_line(std::string(kPurgeSkippedPrefix) + conn.error().text());
    return;
  }
  auto purged = agent_runtime::sweep_orphaned_run_inputs(*conn);
  if (!purged) {
    util::write_stderr_line(std::string(kPurgeSkippedPrefix) + purged.error().text());
    return;
  }
  if (!purged->empty()) {
    util::write_stderr_line(fmt::format("[message_queue] purged {} orphan queue row(s)", purged->size()));
  }
}

std::expected<std::vector<PriorWebOutcome>, std::string> prior_web_outcomes(db::DbConnection& conn,
                                                                            std::string_view session_id) {
  auto messages = repos::list_session_messages(conn, session_id);
  if (!messages) return std::unexpected(std::string(kUpgradeReceiptPrefix) + messages.error().text());
  std::map<std::string, const repos::MessageRecord*> results;
  for (const auto& m : *messages) {
    if (m.role == "tool" && m.tool_call_id) results.emplace(*m.tool_call_id, &m);
  }
  std::vector<PriorWebOutcome> out;
  for (const auto& m : *messages) {
    if (m.role != "assistant" || !m.tool_calls) continue;
    for (const auto& call : *m.tool_calls) {
      if (call.name != "web_fetch" && call.name != "web_search") continue;
      auto result = results.find(call.id);
      if (result == results.end()) continue;
      out.push_back(PriorWebOutcome{call.id, call.name, call.arguments, result->second->content,
                                    result->second->tool_is_error.value_or(false)});
    }
  }
  return out;
}

}  // namespace hadrel::app::agent_setup
