#include <hadrel_core/session_fork.hpp>

#include <algorithm>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include <hadrel_core/session_context_port.hpp>
#include <hadrel_core/session_op_guard.hpp>
#include <hadrel_core/session_tool_output_state.hpp>
#include <hadrel_db/transaction.hpp>
#include <hadrel_repos/messages_repo.hpp>
#include <hadrel_repos/session_side_records.hpp>
#include <hadrel_repos/sessions.hpp>
#include <hadrel_repos/sessions_repo.hpp>
#include <hadrel_util/text.hpp>

namespace hadrel::core {

namespace session_fork_detail {

using Status = std::expected<void, std::string>;

struct ForkCopy {
  repos::SessionRecord session;
  ForkMessageIdMap message_ids;
};

db::DbValue text(std::string_view value) { return db::DbValue::text(std::string(value)); }

// `Some("...")` with quotation marks and backslashes escaped.
std::string quoted_some(std::string_view raw) {
  std::string out = "Some(\"";
  for (const char c : raw) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += "\")";
  return out;
}

// Copies everything in one open transaction; the caller commits.
db::DbResult<repos::SessionRecord> copy_into_new_session(db::DbConnection& conn, const repos::SessionRecord& source,
                                                         const std::vector<repos::MessageRecord>& messages,
                                                         std::size_t copy_count) {
  auto created = repos::create_session(conn, fmt::format("{}{}", source.title, kForkTitleSuffix), std::nullopt,
                                       "completed", repos::kInteractionModeWork);
  if (!created) return std::unexpected(std::move(created.error()));
  const std::string& new_id = created->id;

  if (auto copied = conn.execute_cached_with(
          "INSERT INTO session_execution_targets (session_id, target_id, bound_at) SELECT ?, target_id, ? FROM "
          "session_execution_targets WHERE session_id = ?",
          new_id, created->created_at, source.id);
      !copied)
    return std::unexpected(std::move(copied.error()));

  auto goal_row = conn.query_row_cached("SELECT goal FROM sessions WHERE id = ?", {text(source.id)});
  if (!goal_row) return std::unexpected(std::move(goal_row.error()));
  if (*goal_row) {
    auto goal = (**goal_row).get_opt_string(0);
    if (!goal) return std::unexpected(std::move(goal.error()));
    if (*goal) {
      if (auto set = conn.execute_cached_with("UPDATE sessions SET goal = ? WHERE id = ?", **goal, new_id); !set)
        return std::unexpected(std::move(set.error()));
    }
  }

  if (source.work_dir && !util::is_blank(*source.work_dir)) {
    // The directory is a convenience of the copy; the fork stands without it.
    (void)conn.execute_cached_with("UPDATE sessions SET work_dir = ? WHERE id = ?", *source.work_dir, new_id);
  }
  if (source.interaction_mode != repos::kInteractionModeWork) {
    if (auto set = conn.execute_cached_with("UPDATE sessions SET interaction_mode = ? WHERE id = ?",
                                            source.interaction_mode, new_id);
        !set)
      return std::unexpected(std::move(set.error()));
  }
  if (auto copied = repos::copy_conversation_memory(conn, source.id, new_id); !copied)
    return std::unexpected(std::move(copied.error()));

  if (copy_count > 0) {
    for (std::size_t i = 0; i < copy_count; ++i) {
      repos::MessageRecord copy = messages[i];
      copy.id.clear();
      copy.session_id = new_id;
      if (auto appended = repos::append_session_message(conn, std::move(copy)); !appended)
        return std::unexpected(std::move(appended.error()));
    }
    const std::int64_t cutoff = messages[copy_count - 1].created_at;
    if (auto copied = repos::copy_session_artifacts_for_fork(conn, source.id, new_id, cutoff); !copied)
      return std::unexpected(std::move(copied.error()));
    auto usage = repos::get_context_usage_snapshot(conn, source.id);
    if (!usage) return std::unexpected(std::move(usage.error()));
    if (*usage) {
      if (auto put = repos::put_context_usage_snapshot(conn, new_id, "", **usage); !put)
        return std::unexpected(std::move(put.error()));
    }
    if (auto copied = conn.execute_cached_with(
            "INSERT INTO session_artifacts (session_id, path_normalized, created_by_run, created_at) SELECT ?, "
            "path_normalized, created_by_run, created_at FROM session_artifacts WHERE session_id = ?",
            new_id, source.id);
        !copied)
      return std::unexpected(std::move(copied.error()));
  }

  if (auto copied = conn.execute_cached_with(
          "INSERT INTO agent_tasks (session_id, id, parent_id, status, summary, owner, created_at, last_event_at, "
          "ended_at, cleanup_after) SELECT ?, id, parent_id, status, summary, owner, created_at, last_event_at, "
          "ended_at, cleanup_after FROM agent_tasks WHERE session_id = ?",
          new_id, source.id);
      !copied)
    return std::unexpected(std::move(copied.error()));

  auto todos = repos::get_session_todos(conn, source.id);
  if (!todos) return std::unexpected(std::move(todos.error()));
  if (!todos->empty()) {
    if (auto put = repos::put_session_todos(conn, new_id, *todos); !put)
      return std::unexpected(std::move(put.error()));
  }
  return std::move(*created);
}

// Steps under the core lock: read the source, copy it in one transaction,
// read the fork back and pair its messages with the source's.
std::expected<ForkCopy, std::string> copy_under_lock(const CoreState& state, std::string_view source_id,
                                                     std::optional<std::string_view> message_id,
                                                     ForkBoundary boundary) {
  auto lock = core_db_lock(state);
  db::DbConnection& conn = lock.connection();
  auto messages = repos::list_session_messages(conn, source_id);
  if (!messages) return std::unexpected(messages.error().text());
  auto source = repos::get_session(conn, source_id);
  if (!source) return std::unexpected(source.error().text());
  if (!*source) return std::unexpected(fmt::format("会话 {} 不存在", source_id));

  std::size_t copy_count = messages->size();
  if (message_id) {
    const auto it =
        std::ranges::find_if(*messages, [&](const repos::MessageRecord& m) { return m.id == *message_id; });
    if (it == messages->end()) return std::unexpected(fmt::format("消息 {} 不存在", *message_id));
    copy_count = static_cast<std::size_t>(it - messages->begin()) + (boundary == ForkBoundary::inclusive ? 1 : 0);
  }

  auto transaction = db::DbTransaction::begin(conn);
  if (!transaction) return std::unexpected(transaction.error().text());
  auto created = copy_into_new_session(conn, **source, *messages, copy_count);
  if (!created) return std::unexpected(created.error().text());  // the guard rolls back
  if (auto committed = transaction->commit(); !committed) return std::unexpected(committed.error().text());

  auto read_back = repos::get_session(conn, created->id);
  if (!read_back) return std::unexpected(read_back.error().text());
  auto session = repos::require_forked_session(std::move(*read_back));
  if (!session) return std::unexpected(session.error().text());
  auto forked_messages = repos::list_session_messages(conn, session->id);
  if (!forked_messages) return std::unexpected(forked_messages.error().text());
  return ForkCopy{std::move(*session), fork_message_id_map(*messages, *forked_messages)};
}

}  // namespace session_fork_detail

std::expected<ForkBoundary, std::string> parse_fork_boundary(std::optional<std::string_view> boundary) {
  if (!boundary) return ForkBoundary::inclusive;
  const std::string word = util::ascii_lower(util::trim_unicode(*boundary));
  if (word.empty() || word == "inclusive") return ForkBoundary::inclusive;
  if (word == "exclusive") return ForkBoundary::exclusive;
  return std::unexpected(fmt::format("invalid fork boundary: expected inclusive|exclusive, got {}",
                                     session_fork_detail::quoted_some(*boundary)));
}

ForkMessageIdMap fork_message_id_map(const std::vector<repos::MessageRecord>& source,
                                 const std::vector<repos::MessageRecord>& forked) {
  ForkMessageIdMap ids;
  const std::size_t pairs = std::min(source.size(), forked.size());
  for (std::size_t i = 0; i < pairs; ++i) {
    const auto& old_message = source[i];
    const auto& new_message = forked[i];
    if (old_message.created_at == new_message.created_at && old_message.role == new_message.role &&
        old_message.content == new_message.content)
      ids.emplace(old_message.id, new_message.id);
  }
  return ids;
}

std::expected<repos::SessionRecord, std::string> fork_session(const CoreState& state,
                                                              std::string_view source_session_id,
                                                              std::optional<std::string_view> message_id,
                                                              std::optional<std::string_view> boundary) {
  auto parsed = parse_fork_boundary(boundary);
  if (!parsed) return std::unexpected(std::move(parsed.error()));

  // A fork may run beside a run of the source, but not beside its compaction.
  auto source_guard = acquire_session_op_guard(state.paths.memory_dir, source_session_id);
  if (!source_guard) return std::unexpected(session_compacting_text(kForkActionWord));

  auto copy = session_fork_detail::copy_under_lock(state, source_session_id, message_id, *parsed);
  if (!copy) return std::unexpected(std::move(copy.error()));
  const std::string& new_id = copy->session.id;

  auto fork_guard = acquire_session_op_guard(state.paths.memory_dir, new_id);
  if (!fork_guard) return std::unexpected(fmt::format("分支 {} 已创建，但当前有并发记忆操作，请重试", new_id));
  const auto tool_output = session_tool_output_lock(new_id);
  const std::lock_guard tool_output_held(*tool_output);
  if (auto replayed = context_journal_replay(state.paths.memory_dir, source_session_id, new_id, copy->message_ids);
      !replayed)
    return std::unexpected(fmt::format("分支 {} 已创建，但上下文 journal 恢复失败: {}", new_id, replayed.error()));
  if (auto restored = restore_managed_memory(state.paths.memory_dir, new_id); !restored)
    return std::unexpected(fmt::format("分支 {} 已创建，但受管记忆恢复失败: {}", new_id, restored.error()));
  return std::move(copy->session);
}

}  // namespace hadrel::core
