#include <algorithm>
#include <hadrel_core/history_visibility.hpp>
#include <hadrel_core/legacy_history_source.hpp>
#include <hadrel_core/session_meta.hpp>
#include <hadrel_repos/session_side_records.hpp>
#include <hadrel_repos/sessions.hpp>
#include <hadrel_util/text.hpp>

namespace hadrel::core {

namespace session_meta_detail {

using MessagesResult = std::expected<std::vector<repos::MessageRecord>, std::string>;

MessagesResult read_all_visible(db::DbConnection& conn, std::string_view session_id) {
  auto messages = repos::list_session_messages(conn, session_id);
  if (!messages) return std::unexpected(messages.error().text());
  std::vector<repos::MessageRecord> out;
  out.reserve(messages->size());
  for (auto& message : *messages) {
    if (auto visible = visible_history_message(std::move(message))) out.push_back(std::move(*visible));
  }
  return out;
}

MessagesResult read_visible_page(db::DbConnection& conn, std::string_view session_id, const MessagePageRequest& page) {
  const std::size_t limit = std::clamp<std::uint32_t>(page.limit, 1, kMessagePageMaxLimit);
  std::optional<repos::MessagePageCursor> cursor = page.before;
  std::vector<repos::MessageRecord> newest_first;
  std::size_t examined = 0;
  while (newest_first.size() < limit) {
    const auto wanted = static_cast<std::uint32_t>(
        std::clamp<std::size_t>(limit - newest_first.size(), kMessagePageMinFetch, kMessagePageMaxLimit));
    auto batch = repos::list_session_messages_page(conn, session_id, cursor, wanted);
    if (!batch) return std::unexpected(batch.error().text());
    if (batch->empty()) break;
    const bool history_ends = batch->size() < wanted;
    cursor = repos::MessagePageCursor{batch->front().created_at, batch->front().id};
    for (auto it = batch->rbegin(); it != batch->rend(); ++it) {
      ++examined;
      if (auto visible = visible_history_message(std::move(*it))) newest_first.push_back(std::move(*visible));
      if (newest_first.size() >= limit) break;
      if (examined >= kVisibleHistoryScanLimit) return std::unexpected(std::string(kVisibleHistoryScanLimitError));
    }
    if (history_ends) break;
  }
  std::ranges::reverse(newest_first);
  return newest_first;
}

}  // namespace session_meta_detail

std::expected<repos::SessionRecord, std::string> create_work_session(const CoreState& state,
                                                                     std::optional<std::string_view> title,
                                                                     std::optional<std::string_view> work_dir) {
  auto lock = core_db_lock(state);
  auto created = repos::create_session(lock.connection(), title, work_dir, "pending", repos::kInteractionModeWork);
  if (!created) return std::unexpected(created.error().text());
  return std::move(*created);
}

std::expected<std::optional<repos::SessionRecord>, std::string> update_session_meta(const CoreState& state,
                                                                                    std::string_view session_id,
                                                                                    const SessionMetaUpdate& update) {
  std::optional<ExclusiveSessionGuard> guard;
  if (update.work_dir) {
    auto key = acquire_session_exclusive_guard(state, session_id, kChangeWorkDirLabel);
    if (!key) return std::unexpected(std::move(key.error()));
    guard.emplace(std::move(*key));
  }

  auto lock = core_db_lock(state);
  db::DbConnection& conn = lock.connection();
  if (update.title) {
    if (auto done = repos::rename_session_locked(conn, session_id, *update.title); !done)
      return std::unexpected(done.error().text());
  }
  if (auto done = repos::update_session_fields(conn, session_id, update.fields); !done)
    return std::unexpected(done.error().text());
  if (update.fields.group_name && *update.fields.group_name) {
    std::optional<std::string_view> color;
    if (update.fields.group_color && *update.fields.group_color) color = **update.fields.group_color;
    // The group's presentation row is a convenience: failing to record it must
    // not undo the rename the user asked for.
    (void)repos::ensure_session_group_pref(conn, **update.fields.group_name, color);
  }
  if (update.work_dir) {
    std::optional<std::string_view> dir;
    if (*update.work_dir) dir = **update.work_dir;
    if (auto done = repos::set_session_work_dir(conn, session_id, dir); !done)
      return std::unexpected(done.error().text());
  }
  if (update.title_locked) {
    if (auto done = repos::set_session_title_locked(conn, session_id, *update.title_locked); !done)
      return std::unexpected(done.error().text());
  }

  auto session = repos::get_session(conn, session_id);
  if (!session) return std::unexpected(session.error().text());
  if (!*session) return std::nullopt;
  auto origins = load_legacy_origin_map(conn);
  if (!origins) return std::unexpected(origins.error().text());
  if (const auto origin = origins->find(std::string(session_id)); origin != origins->end())
    (*session)->origin_id = origin->second;
  return std::move(*session);
}

std::expected<std::vector<repos::MessageRecord>, std::string> get_session_messages(
    const CoreState& state, std::string_view session_id, const std::optional<MessagePageRequest>& page) {
  auto lock = core_db_lock(state);
  if (!page) return session_meta_detail::read_all_visible(lock.connection(), session_id);
  return session_meta_detail::read_visible_page(lock.connection(), session_id, *page);
}

std::expected<std::vector<repos::SessionRecord>, std::string> search_sessions(const CoreState& state,
                                                                              std::string_view query) {
  const std::string_view trimmed = util::trim_unicode(query);
  if (trimmed.empty()) return std::vector<repos::SessionRecord>{};
  auto lock = core_db_lock(state);
  auto found = repos::search_sessions(lock.connection(), trimmed);
  if (!found) return std::unexpected(found.error().text());
  return std::move(*found);
}

}  // namespace hadrel::core
