#include <hadrel_repos/channel_run_reply_targets.hpp>

#include "repo_support.hpp"

#include <hadrel_util/clock.hpp>

#include <string>

namespace hadrel::repos {

namespace channel_run_reply_targets_detail {

constexpr std::string_view kInsertTarget =
    "INSERT OR IGNORE INTO channel_run_reply_targets (run_id, session_id, payload_json, created_at, updated_at)"
    " VALUES (?1, ?2, ?3, ?4, ?4)";

constexpr std::string_view kSelectTarget = "SELECT payload_json FROM channel_run_reply_targets WHERE run_id = ?1";

}  // namespace channel_run_reply_targets_detail

namespace crrt = channel_run_reply_targets_detail;

db::DbResult<std::optional<ChannelAutoReplyPayload>> load_channel_run_reply_target(db::DbConnection& conn,
                                                                                  std::string_view run_id) {
  return repo_support::read_single_row(conn, crrt::kSelectTarget, db::db_params(run_id),
                                       [](const db::DbRow& row) -> db::DbResult<ChannelAutoReplyPayload> {
                                         HADREL_REPOS_TRY(text, row.get_string(0));
                                         return decode_channel_auto_reply_payload(text);
                                       });
}

db::DbStatus bind_channel_run_reply_target(db::DbConnection& conn, std::string_view run_id,
                                           const ChannelAutoReplyPayload& payload) {
  HADREL_REPOS_TRY(payload_json, encode_channel_auto_reply_payload(payload));
  const std::int64_t now = util::now_unix_ms();
  HADREL_REPOS_CHECK(conn.execute_cached_with(crrt::kInsertTarget, run_id, payload.session_id, payload_json, now));
  HADREL_REPOS_TRY(stored, load_channel_run_reply_target(conn, run_id));
  if (!stored) {
    return std::unexpected(db::DbError::invalid_parameter("channel run reply target disappeared after insert"));
  }
  if (*stored != payload) return std::unexpected(db::DbError::invalid_parameter("channel run reply target is immutable"));
  return {};
}

}  // namespace hadrel::repos
