#include <hadrel_core/session_groups.hpp>

#include <algorithm>
#include <set>
#include <utility>

#include <hadrel_core/legacy_history_source.hpp>
#include <hadrel_db/db_value.hpp>
#include <hadrel_repos/session_side_records.hpp>
#include <hadrel_repos/sessions.hpp>
#include <hadrel_repos/sessions_repo.hpp>
#include <hadrel_util/clock.hpp>
#include <hadrel_util/text.hpp>

namespace hadrel::core {
namespace session_groups_detail {

constexpr std::string_view kGroupsOfSessionsSql =
    "SELECT group_name, MAX(group_color) as color, COUNT(*) as cnt FROM sessions "
    "WHERE group_name IS NOT NULL AND TRIM(group_name) != '' AND channel_kind IS NULL GROUP BY group_name";
constexpr std::string_view kGroupPrefsSql =
    "SELECT name, color, sort_order FROM session_group_prefs ORDER BY sort_order ASC, name ASC";
constexpr std::string_view kRenameWithColorSql =
    "UPDATE sessions SET group_name = ?, group_color = ?, updated_at = ? WHERE group_name = ? AND channel_kind IS NULL";
constexpr std::string_view kRenameSql =
    "UPDATE sessions SET group_name = ?, updated_at = ? WHERE group_name = ? AND channel_kind IS NULL";
constexpr std::string_view kRenamePrefSql =
    "UPDATE session_group_prefs SET name = ?, color = COALESCE(?, color), updated_at = ? WHERE name = ?";
constexpr std::string_view kDissolveSql =
    "UPDATE sessions SET group_name = NULL, group_color = NULL, updated_at = ? WHERE group_name = ? AND "
    "channel_kind IS NULL";
constexpr std::string_view kDeletePrefSql = "DELETE FROM session_group_prefs WHERE name = ?";
constexpr std::string_view kReorderSql = "UPDATE session_group_prefs SET sort_order = ?, updated_at = ? WHERE name = ?";
constexpr std::string_view kEmptyGroupName = "分组名不能为空";

// What the sessions say about one group.
struct SessionsGroupEntry {
  std::string name;
  std::optional<std::string> color;
  std::int64_t count = 0;
};

std::optional<std::string_view> as_view(const std::optional<std::string>& text) {
  return text ? std::optional<std::string_view>(*text) : std::nullopt;
}

// Keyed by the trimmed name in row order; a later row with the same trimmed
// name replaces the earlier one's colour and count.
db::DbResult<std::vector<SessionsGroupEntry>> groups_of_sessions(db::DbConnection& conn) {
  auto rows = conn.query_rows(kGroupsOfSessionsSql);
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<SessionsGroupEntry> entries;
  for (const db::DbRow& row : *rows) {
    auto name = row.get_string(0);
    if (!name) return std::unexpected(std::move(name.error()));
    auto color = row.get_opt_string(1);
    if (!color) return std::unexpected(std::move(color.error()));
    auto count = row.get_i64(2);
    if (!count) return std::unexpected(std::move(count.error()));
    std::string trimmed(util::trim_unicode(*name));
    auto same = std::find_if(entries.begin(), entries.end(),
                             [&](const SessionsGroupEntry& entry) { return entry.name == trimmed; });
    if (same == entries.end()) {
      entries.push_back(SessionsGroupEntry{std::move(trimmed), std::move(*color), *count});
    } else {
      same->color = std::move(*color);
      same->count = *count;
    }
  }
  return entries;
}

db::DbResult<std::vector<SessionGroup>> list_groups(db::DbConnection& conn) {
  auto entries = groups_of_sessions(conn);
  if (!entries) return std::unexpected(std::move(entries.error()));
  for (const auto& entry : *entries) {
    if (auto ensured = repos::ensure_session_group_pref(conn, entry.name, as_view(entry.color)); !ensured) {
      return std::unexpected(std::move(ensured.error()));
    }
  }
  auto rows = conn.query_rows(kGroupPrefsSql);
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<SessionGroup> groups;
  std::set<std::string, std::less<>> listed;
  for (const db::DbRow& row : *rows) {
    auto name = row.get_string(0);
    if (!name) return std::unexpected(std::move(name.error()));
    auto color = row.get_opt_string(1);
    if (!color) return std::unexpected(std::move(color.error()));
    auto sort_order = row.get_i64(2);
    if (!sort_order) return std::unexpected(std::move(sort_order.error()));
    SessionGroup group{*name, std::move(*color), *sort_order, 0};
    auto entry = std::find_if(entries->begin(), entries->end(),
                              [&](const SessionsGroupEntry& candidate) { return candidate.name == *name; });
    if (entry != entries->end()) {
      group.session_count = entry->count;
      if (!group.color) group.color = entry->color;
    }
    listed.insert(std::move(*name));
    groups.push_back(std::move(group));
  }
  for (auto& entry : *entries) {
    if (listed.contains(entry.name)) continue;
    groups.push_back(SessionGroup{std::move(entry.name), std::move(entry.color), kUnorderedGroupSortOrder, entry.count});
  }
  return groups;
}

db::DbResult<std::uint64_t> rename_group(db::DbConnection& conn, std::string_view from_text, std::string_view to_text,
                                         std::optional<std::string_view> color) {
  const std::string_view from = util::trim_unicode(from_text);
  const std::string_view to = util::trim_unicode(to_text);
  if (from.empty() || to.empty()) return std::unexpected(db::DbError::invalid_parameter(std::string(kEmptyGroupName)));
  const std::int64_t now = util::now_unix_ms();
  const auto moved = color && !color->empty() ? conn.execute_cached_with(kRenameWithColorSql, to, *color, now, from)
                                              : conn.execute_cached_with(kRenameSql, to, now, from);
  if (!moved) return std::unexpected(moved.error());
  if (from == to) return *moved;
  auto renamed = conn.execute_cached_with(kRenamePrefSql, to, color, now, from);
  if (!renamed) return std::unexpected(std::move(renamed.error()));
  if (*renamed == 0) {
    if (auto ensured = repos::ensure_session_group_pref(conn, to, color); !ensured) {
      return std::unexpected(std::move(ensured.error()));
    }
  }
  return *moved;
}

db::DbResult<std::uint64_t> dissolve_group(db::DbConnection& conn, std::string_view name_text) {
  const std::string_view name = util::trim_unicode(name_text);
  if (name.empty()) return 0;
  auto ungrouped = conn.execute_cached_with(kDissolveSql, util::now_unix_ms(), name);
  if (!ungrouped) return std::unexpected(std::move(ungrouped.error()));
  if (auto deleted = conn.execute_cached_with(kDeletePrefSql, name); !deleted) {
    return std::unexpected(std::move(deleted.error()));
  }
  return *ungrouped;
}

db::DbStatus reorder_groups(db::DbConnection& conn, const std::vector<std::string>& names) {
  for (std::size_t position = 0; position < names.size(); ++position) {
    const std::string_view name = util::trim_unicode(names[position]);
    if (name.empty()) continue;
    if (auto ensured = repos::ensure_session_group_pref(conn, name, std::nullopt); !ensured) {
      return std::unexpected(std::move(ensured.error()));
    }
    auto ordered =
        conn.execute_cached_with(kReorderSql, static_cast<std::int64_t>(position), util::now_unix_ms(), name);
    if (!ordered) return std::unexpected(std::move(ordered.error()));
  }
  return {};
}

}  // namespace session_groups_detail

std::expected<std::vector<SessionGroup>, std::string> list_session_groups(const CoreState& state) {
  auto lock = core_db_lock(state);
  auto groups = session_groups_detail::list_groups(lock.connection());
  if (!groups) return std::unexpected(groups.error().text());
  return std::move(*groups);
}

std::expected<std::uint64_t, std::string> rename_session_group(const CoreState& state, std::string_view from,
                                                               std::string_view to,
                                                               std::optional<std::string_view> color) {
  auto lock = core_db_lock(state);
  auto moved = session_groups_detail::rename_group(lock.connection(), from, to, color);
  if (!moved) return std::unexpected(moved.error().text());
  return *moved;
}

std::expected<std::uint64_t, std::string> dissolve_session_group(const CoreState& state, std::string_view name) {
  auto lock = core_db_lock(state);
  auto ungrouped = session_groups_detail::dissolve_group(lock.connection(), name);
  if (!ungrouped) return std::unexpected(ungrouped.error().text());
  return *ungrouped;
}

std::expected<void, std::string> reorder_session_groups(const CoreState& state,
                                                        const std::vector<std::string>& names) {
  auto lock = core_db_lock(state);
  auto ordered = session_groups_detail::reorder_groups(lock.connection(), names);
  if (!ordered) return std::unexpected(ordered.error().text());
  return {};
}

std::expected<std::vector<repos::SessionRecord>, std::string> list_sessions_with_origins(const CoreState& state) {
  auto lock = core_db_lock(state);
  auto sessions = repos::list_sessions(lock.connection());
  if (!sessions) return std::unexpected(sessions.error().text());
  auto origins = load_legacy_origin_map(lock.connection());
  if (!origins) return std::unexpected(origins.error().text());
  for (auto& session : *sessions) {
    const auto origin = origins->find(session.id);
    session.origin_id = origin == origins->end() ? std::nullopt : std::optional<std::string>(origin->second);
  }
  return std::move(*sessions);
}

std::expected<repos::SessionRecord, std::string> create_conversation_session(
    const CoreState& state, std::optional<std::string_view> title, std::optional<std::string_view> work_dir) {
  auto lock = core_db_lock(state);
  auto created =
      repos::create_session_with_mode(lock.connection(), title, work_dir, repos::kInteractionModeConversation);
  if (!created) return std::unexpected(created.error().text());
  return std::move(*created);
}

}  // namespace hadrel::core
