#include <hadrel_repos/messages_repo.hpp>

#include <hadrel_repos/message_branches.hpp>
#include <hadrel_repos/row_readers.hpp>
#include <hadrel_util/clock.hpp>
#include <hadrel_util/ids.hpp>
#include <hadrel_util/text.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>

#include "repo_support.hpp"

namespace hadrel::repos {
namespace messages_repo_detail {

// Inbound IM channel messages begin with this marker and a header block.
constexpr std::string_view kChannelMessageMarker = "来自 IM 频道的外部消息";

constexpr std::string_view kInsertMessageSql =
    "INSERT INTO messages (id, session_id, role, content, run_id, tool_calls, tool_call_id, thinking, "
    "tool_is_error, created_at, attachments, run_hints, source, provider_data) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

constexpr std::string_view kInsertQueuedMessageSql =
    "INSERT INTO messages (id, session_id, role, content, run_id, tool_calls, tool_call_id, thinking, "
    "tool_is_error, created_at, attachments, run_hints, source, source_queue_id, provider_data) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(source_queue_id) DO NOTHING";

// The JSON texts of a message's document columns; absent ones are NULL.
struct MessageColumnTexts {
  std::optional<std::string> tool_calls;
  std::optional<std::string> attachments;
  std::optional<std::string> run_hints;
  std::optional<std::string> provider_data;
};

// The writers replace text that is not valid UTF-8 instead of failing, so
// there is no writer error to report here.
MessageColumnTexts column_texts(const MessageRecord& m) {
  MessageColumnTexts out;
  if (m.tool_calls) out.tool_calls = tool_calls_to_json(*m.tool_calls);  // an empty list is stored as "[]"
  if (m.attachments && !m.attachments->empty()) out.attachments = attachments_to_json(*m.attachments);
  if (m.run_hints) out.run_hints = run_hints_to_json(*m.run_hints);
  if (m.provider_data) {
    out.provider_data = m.provider_data->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  return out;
}

std::optional<nlohmann::json> parse_provider_data(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  auto value = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

std::optional<std::string_view> as_view(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

SessionTouchThrottle& session_touch_throttle() {
  static SessionTouchThrottle throttle;  // process-wide; lives as long as the process
  return throttle;
}

}  // namespace messages_repo_detail

namespace mrd = messages_repo_detail;

bool SessionTouchThrottle::admit(std::string_view session_id, std::int64_t now_ms) {
  std::lock_guard lock(mutex_);
  auto it = last_touch_ms_.find(std::string(session_id));
  if (it != last_touch_ms_.end() && now_ms - it->second < kSessionTouchIntervalMs) return false;
  if (it == last_touch_ms_.end()) {
    last_touch_ms_.emplace(std::string(session_id), now_ms);
  } else {
    it->second = now_ms;
  }
  return true;
}

std::string strip_channel_message_header(std::string_view content) {
  if (!content.starts_with(mrd::kChannelMessageMarker)) return std::string(content);
  if (auto at = content.find("\r\n\r\n"); at != std::string_view::npos) return std::string(content.substr(at + 4));
  if (auto at = content.find("\n\n"); at != std::string_view::npos) return std::string(content.substr(at + 2));
  return std::string(content);
}

db::DbResult<MessageRecord> decode_message_row(const db::DbRow& row) {
  MessageRecord m;
  HADREL_REPOS_TRY(tool_is_error, row_get_opt_i64_by_name(row, "tool_is_error"));
  if (tool_is_error) m.tool_is_error = *tool_is_error == 1;
  HADREL_REPOS_TRY(content, row_get_string_by_name(row, "content"));
  m.content = strip_channel_message_header(content);
  HADREL_REPOS_TRY(provider_data, row_get_opt_string_by_name(row, "provider_data"));
  m.provider_data = mrd::parse_provider_data(provider_data);
  HADREL_REPOS_TRY(id, row_get_string_by_name(row, "id"));
  HADREL_REPOS_TRY(session_id, row_get_string_by_name(row, "session_id"));
  HADREL_REPOS_TRY(role, row_get_string_by_name(row, "role"));
  HADREL_REPOS_TRY(run_id, row_get_opt_string_by_name(row, "run_id"));
  m.id = std::move(id);
  m.session_id = std::move(session_id);
  m.role = std::move(role);
  m.run_id = std::move(run_id);
  HADREL_REPOS_TRY(tool_calls, row_get_opt_string_by_name(row, "tool_calls"));
  m.tool_calls = parse_tool_calls_column(mrd::as_view(tool_calls));
  HADREL_REPOS_TRY(tool_call_id, row_get_opt_string_by_name(row, "tool_call_id"));
  HADREL_REPOS_TRY(thinking, row_get_opt_string_by_name(row, "thinking"));
  m.tool_call_id = std::move(tool_call_id);
  m.thinking = std::move(thinking);
  HADREL_REPOS_TRY(attachments, row_get_opt_string_by_name(row, "attachments"));
  m.attachments = parse_attachments_column(mrd::as_view(attachments));
  HADREL_REPOS_TRY(run_hints, row_get_opt_string_by_name(row, "run_hints"));
  m.run_hints = parse_run_hints_column(mrd::as_view(run_hints));
  HADREL_REPOS_TRY(source, row_get_opt_string_by_name(row, "source"));
  HADREL_REPOS_TRY(created_at, row_get_i64_by_name(row, "created_at"));
  m.source = std::move(source);
  m.created_at = created_at;
  return m;
}

db::DbResult<std::vector<MessageRecord>> list_session_messages(db::DbConnection& conn, std::string_view session_id) {
  return repo_support::read_row_list(conn, "SELECT * FROM messages WHERE session_id = ? ORDER BY created_at ASC",
                                     db::db_params(session_id), decode_message_row);
}

db::DbResult<std::vector<MessageRecord>> list_session_messages_page(db::DbConnection& conn,
                                                                    std::string_view session_id,
                                                                    const std::optional<MessagePageCursor>& cursor,
                                                                    std::uint32_t limit) {
  db::DbResult<std::vector<MessageRecord>> page =
      cursor ? repo_support::read_row_list(
                   conn,
                   "SELECT * FROM messages WHERE session_id = ? AND (created_at < ? OR (created_at = ? AND id < ?)) "
                   "ORDER BY created_at DESC, id DESC LIMIT ?",
                   db::db_params(session_id, cursor->created_at, cursor->created_at, cursor->message_id, limit),
                   decode_message_row)
             : repo_support::read_row_list(
                   conn, "SELECT * FROM messages WHERE session_id = ? ORDER BY created_at DESC, id DESC LIMIT ?",
                   db::db_params(session_id, limit), decode_message_row);
  if (page) std::reverse(page->begin(), page->end());  // newest first from the query, oldest first to the caller
  return page;
}

db::DbResult<std::vector<MessageRecord>> list_session_messages_after(db::DbConnection& conn,
                                                                     std::string_view session_id,
                                                                     std::optional<std::string_view> anchor_message_id,
                                                                     std::uint32_t limit) {
  if (!anchor_message_id) {
    return repo_support::read_row_list(
        conn, "SELECT * FROM messages WHERE session_id = ? ORDER BY created_at ASC, id ASC LIMIT ?",
        db::db_params(session_id, limit), decode_message_row);
  }
  HADREL_REPOS_TRY(params, db::db_params(session_id, *anchor_message_id));
  HADREL_REPOS_TRY(anchor_row, conn.query_row_cached("SELECT created_at FROM messages WHERE session_id = ? AND id = ?",
                                                     std::move(params)));
  if (!anchor_row) return std::unexpected(db::DbError::not_found());
  HADREL_REPOS_TRY(anchor_created_at, anchor_row->get_i64(0));
  return repo_support::read_row_list(
      conn,
      "SELECT * FROM messages WHERE session_id = ? AND (created_at > ? OR (created_at = ? AND id > ?)) "
      "ORDER BY created_at ASC, id ASC LIMIT ?",
      db::db_params(session_id, anchor_created_at, anchor_created_at, *anchor_message_id, limit), decode_message_row);
}

db::DbResult<std::optional<MessageRecord>> get_message(db::DbConnection& conn, std::string_view message_id) {
  return repo_support::read_single_row(conn, "SELECT * FROM messages WHERE id = ?", db::db_params(message_id),
                                       decode_message_row);
}

db::DbStatus touch_session_updated_at(db::DbConnection& conn, std::string_view session_id) {
  const std::int64_t now = util::now_unix_ms();
  if (!mrd::session_touch_throttle().admit(session_id, now)) return {};
  HADREL_REPOS_CHECK(conn.execute_cached_with("UPDATE sessions SET updated_at = ? WHERE id = ?", now, session_id));
  return {};
}

db::DbResult<MessageRecord> insert_message_row(db::DbConnection& conn, MessageRecord message) {
  if (message.id.empty()) message.id = util::generate_nanoid(util::kNanoidAlphabet, kGeneratedMessageIdLength);
  if (message.created_at == 0) message.created_at = util::now_unix_ms();
  auto texts = mrd::column_texts(message);
  HADREL_REPOS_CHECK(conn.execute_cached_with(mrd::kInsertMessageSql, message.id, message.session_id, message.role,
                                              message.content, message.run_id, texts.tool_calls, message.tool_call_id,
                                              message.thinking, message.tool_is_error, message.created_at,
                                              texts.attachments, texts.run_hints, message.source,
                                              texts.provider_data));
  HADREL_REPOS_CHECK(touch_session_updated_at(conn, message.session_id));
  // The message is stored; a broken branch link must not undo the append.
  if (auto linked = link_message_to_branch(conn, message.session_id, message.id); !linked) {
    std::fputs(fmt::format("#[session_branch] on_message_added: {}\n", linked.error().text()).c_str(), stderr);
  }
  return message;
}

db::DbResult<MessageRecord> append_session_message(db::DbConnection& conn, MessageRecord message) {
  return insert_message_row(conn, std::move(message));
}

db::DbResult<QueuedMessageInsert> insert_queued_message(db::DbConnection& conn, std::string_view source_queue_id,
                                                        MessageRecord message, bool mark_for_sync) {
  if (util::trim_unicode(source_queue_id).empty()) {
    return std::unexpected(db::DbError::invalid_parameter("source_queue_id must not be empty"));
  }
  if (message.id.empty()) message.id = fmt::format("msg_{}", source_queue_id);
  if (message.created_at == 0) message.created_at = util::now_unix_ms();
  auto texts = mrd::column_texts(message);
  HADREL_REPOS_TRY(inserted, conn.execute_cached_with(mrd::kInsertQueuedMessageSql, message.id, message.session_id,
                                                      message.role, message.content, message.run_id,
                                                      texts.tool_calls, message.tool_call_id, message.thinking,
                                                      message.tool_is_error, message.created_at, texts.attachments,
                                                      texts.run_hints, message.source, source_queue_id,
                                                      texts.provider_data));
  if (inserted == 1) {
    HADREL_REPOS_CHECK(touch_session_updated_at(conn, message.session_id));
    HADREL_REPOS_CHECK(link_message_to_branch(conn, message.session_id, message.id));
    if (mark_for_sync) HADREL_REPOS_CHECK(mark_message_sync_dirty(conn, message.id));
    return QueuedMessageInsert{.message = std::move(message), .inserted = true};
  }

  HADREL_REPOS_TRY(stored, conn.query_row_cached("SELECT * FROM messages WHERE source_queue_id = ?",
                                                 *db::db_params(source_queue_id)));
  if (!stored) return std::unexpected(db::DbError::not_found());
  HADREL_REPOS_TRY(existing, decode_message_row(*stored));
  const bool same_input = existing.session_id == message.session_id && existing.run_id == message.run_id &&
                          existing.role == message.role && existing.content == message.content &&
                          existing.source == message.source;
  if (!same_input) {
    return std::unexpected(db::DbError::invalid_parameter(fmt::format("source_queue_id conflict: {}", source_queue_id)));
  }
  if (mark_for_sync) HADREL_REPOS_CHECK(mark_message_sync_dirty(conn, existing.id));
  return QueuedMessageInsert{.message = std::move(existing), .inserted = false};
}

db::DbStatus mark_message_sync_dirty(db::DbConnection& conn, std::string_view message_id) {
  HADREL_REPOS_CHECK(conn.execute_cached_with(
      "INSERT INTO sync_outbox(entity_type, entity_id, op, dirty, created_at) VALUES ('message', ?1, 'upsert', 1, ?2) "
      "ON CONFLICT(entity_type, entity_id) WHERE dirty = 1 DO UPDATE SET created_at = excluded.created_at, "
      "op = CASE WHEN sync_outbox.op = 'delete' THEN 'delete' ELSE 'upsert' END",
      message_id, util::now_unix_ms()));
  return {};
}

db::DbStatus delete_messages_by_ids(db::DbConnection& conn, std::span<const std::string> message_ids) {
  for (std::size_t start = 0; start < message_ids.size(); start += kMessageDeleteChunkSize) {
    const auto chunk = message_ids.subspan(start, std::min(kMessageDeleteChunkSize, message_ids.size() - start));
    std::string sql = "DELETE FROM messages WHERE id IN (";
    db::DbParams params;
    params.reserve(chunk.size());
    for (std::size_t i = 0; i < chunk.size(); ++i) {
      sql += i == 0 ? "?" : ",?";
      params.push_back(db::DbValue::text(chunk[i]));
    }
    sql += ")";
    HADREL_REPOS_CHECK(conn.execute_params(sql, std::move(params)));
  }
  return {};
}

}  // namespace hadrel::repos
