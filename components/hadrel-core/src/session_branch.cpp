#include <hadrel_core/session_branch.hpp>

#include <nlohmann/json.hpp>

#include <hadrel_repos/message_branches.hpp>
#include <hadrel_repos/messages_repo.hpp>
#include <hadrel_repos/run_journal.hpp>

namespace hadrel::core {

namespace session_branch_detail {

// Parent links whose message is gone do not count; roots share the '' parent.
constexpr std::string_view kForkCountSql =
    "SELECT COUNT(*) FROM (SELECT COALESCE(mp.parent_id, '') AS p FROM message_parents mp "
    "JOIN messages m ON m.id = mp.message_id WHERE mp.session_id = ? GROUP BY p HAVING COUNT(*) > 1)";

}  // namespace session_branch_detail

std::expected<SessionBranchState, std::string> get_session_branch(const CoreState& state,
                                                                  std::string_view session_id) {
  auto lock = core_db_lock(state);
  db::DbConnection& conn = lock.connection();
  SessionBranchState out;
  auto leaf = repos::get_branch_leaf(conn, session_id);
  if (!leaf) return std::unexpected(leaf.error().text());
  out.leaf_message_id = std::move(*leaf);
  auto path = repos::active_branch_message_ids(conn, session_id);
  if (!path) return std::unexpected(path.error().text());
  out.active_path_ids = std::move(*path);
  auto forks = conn.query_row_cached(session_branch_detail::kForkCountSql, {db::DbValue::text(std::string(session_id))});
  if (!forks) return std::unexpected(forks.error().text());
  if (*forks) {
    auto count = (**forks).get_i64(0);
    if (!count) return std::unexpected(count.error().text());
    out.has_fork = *count > 0;
  }
  return out;
}

std::expected<void, std::string> set_session_leaf(const CoreState& state, std::string_view session_id,
                                                  std::string_view message_id) {
  auto lock = core_db_lock(state);
  db::DbConnection& conn = lock.connection();
  auto message = repos::get_message(conn, message_id);
  if (!message) return std::unexpected(message.error().text());
  if (!*message) return std::unexpected(std::string(kMessageMissingText));
  if ((*message)->session_id != session_id) return std::unexpected(std::string(kMessageOfOtherSessionText));
  if (auto stored = repos::set_branch_leaf(conn, session_id, message_id); !stored)
    return std::unexpected(stored.error().text());
  // A session-level event names no run; the journal may refuse to keep it,
  // which must not undo the leaf change.
  (void)repos::transition_agent_run(conn, "", session_id, kLeafChangedEventType,
                                    nlohmann::json{{"leafMessageId", std::string(message_id)}});
  return {};
}

}  // namespace hadrel::core
