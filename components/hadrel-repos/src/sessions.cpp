#include <hadrel_repos/sessions.hpp>

#include <hadrel_repos/row_readers.hpp>
#include <hadrel_util/clock.hpp>
#include <hadrel_util/ids.hpp>
#include <hadrel_util/text.hpp>

#include <fmt/format.h>

#include "repo_support.hpp"

namespace hadrel::repos {

namespace sessions_detail {

constexpr std::size_t kSessionIdLength = 12;

bool tolerant_bool(const db::DbRow& row, std::string_view name) {
  auto value = row_get_i64_by_name(row, name);
  return value && *value != 0;
}

}  // namespace sessions_detail

db::DbResult<SessionRecord> decode_session_row(const db::DbRow& row) {
  SessionRecord r;
  HADREL_REPOS_TRY(id, row_get_string_by_name(row, "id"));
  HADREL_REPOS_TRY(title, row_get_string_by_name(row, "title"));
  HADREL_REPOS_TRY(created_at, row_get_i64_by_name(row, "created_at"));
  HADREL_REPOS_TRY(updated_at, row_get_i64_by_name(row, "updated_at"));
  HADREL_REPOS_TRY(pinned, row_get_bool_by_name(row, "pinned"));
  r.id = std::move(id);
  r.title = std::move(title);
  r.created_at = created_at;
  r.updated_at = updated_at;
  r.pinned = pinned;
  r.archived = sessions_detail::tolerant_bool(row, "archived");
  struct OptionalColumn {
    const char* name;
    std::optional<std::string> SessionRecord::*field;
  };
  static constexpr OptionalColumn kOptionalColumns[] = {
      {"group_color", &SessionRecord::group_color},
      {"group_name", &SessionRecord::group_name},
      {"channel_kind", &SessionRecord::channel_kind},
      {"channel_name", &SessionRecord::channel_name},
      {"channel_connector_id", &SessionRecord::channel_connector_id},
      {"channel_account_id", &SessionRecord::channel_account_id},
      {"channel_external_id", &SessionRecord::channel_external_id},
      {"channel_admission_policy", &SessionRecord::channel_admission_policy},
      {"channel_reply_policy", &SessionRecord::channel_reply_policy},
      {"work_dir", &SessionRecord::work_dir},
  };
  for (const auto& column : kOptionalColumns) {
    HADREL_REPOS_TRY(value, row_get_opt_string_by_name(row, column.name));
    r.*column.field = std::move(value);
  }
  r.title_locked = sessions_detail::tolerant_bool(row, "title_locked");
  auto mode = row_get_opt_string_by_name(row, "interaction_mode");
  r.interaction_mode = normalize_interaction_mode(mode && *mode ? std::optional<std::string_view>(**mode)
                                                                : std::nullopt);
  return r;
}

db::DbResult<std::optional<SessionRecord>> get_session(db::DbConnection& conn, std::string_view session_id) {
  return repo_support::read_single_row(conn, "SELECT * FROM sessions WHERE id = ?", db::db_params(session_id),
                                       decode_session_row);
}

db::DbResult<SessionRecord> create_session(db::DbConnection& conn, std::optional<std::string_view> title,
                                           std::optional<std::string_view> work_dir,
                                           std::string_view auto_title_status, std::string_view interaction_mode) {
  const std::int64_t now = util::now_unix_ms();
  SessionRecord r;
  r.id = util::generate_nanoid(util::kNanoidAlphabet, sessions_detail::kSessionIdLength);
  r.title = std::string(title.value_or(kDefaultSessionTitle));
  r.created_at = now;
  r.updated_at = now;
  // Stored untrimmed when it has any non-blank content.
  if (work_dir && !util::is_blank(*work_dir)) r.work_dir = std::string(*work_dir);
  r.interaction_mode = std::string(interaction_mode);
  HADREL_REPOS_CHECK(conn.execute_cached_with(
      "INSERT INTO sessions (id, title, created_at, updated_at, pinned, archived, group_color, group_name, "
      "work_dir, auto_title_status, interaction_mode) VALUES (?, ?, ?, ?, 0, 0, NULL, NULL, ?, ?, ?)",
      r.id, r.title, r.created_at, r.updated_at, r.work_dir, auto_title_status, interaction_mode));
  return r;
}

db::DbResult<SessionRecord> create_session_with_mode(db::DbConnection& conn, std::optional<std::string_view> title,
                                                     std::optional<std::string_view> work_dir,
                                                     std::string_view interaction_mode) {
  std::string_view mode = util::trim_unicode(interaction_mode);
  if (mode.empty()) mode = kInteractionModeWork;
  if (mode != kInteractionModeWork && mode != kInteractionModeConversation) {
    return std::unexpected(db::DbError::invalid_parameter(
        fmt::format("interactionMode must be work|conversation, got {}", mode)));
  }
  return create_session(conn, title, work_dir, "pending", mode);
}

}  // namespace hadrel::repos
