#include <hadrel_repos/channel_session_rows.hpp>

#include <hadrel_repos/row_readers.hpp>

#include "repo_support.hpp"

namespace hadrel::repos {

namespace channel_session_rows_detail {

constexpr std::string_view kSessionPairings =
    "SELECT * FROM channel_pairings_legacy_v2 WHERE session_id = ? ORDER BY updated_at DESC";
constexpr std::string_view kAllPairings = "SELECT * FROM channel_pairings_legacy_v2 ORDER BY updated_at DESC";
constexpr std::string_view kFindPairing =
    "SELECT * FROM channel_pairings_legacy_v2 WHERE session_id = ? AND channel_account_id = ? AND external_id = ?";
constexpr std::string_view kReplyItemByKey = "SELECT * FROM channel_reply_items WHERE session_id = ? AND reply_key = ?";

}  // namespace channel_session_rows_detail

db::DbResult<ChannelPairingRecord> decode_channel_pairing_row(const db::DbRow& row) {
  HADREL_REPOS_TRY(id, row_get_string_by_name(row, "id"));
  HADREL_REPOS_TRY(session_id, row_get_string_by_name(row, "session_id"));
  HADREL_REPOS_TRY(connector_id, row_get_string_by_name(row, "connector_id"));
  HADREL_REPOS_TRY(channel_account_id, row_get_string_by_name(row, "channel_account_id"));
  HADREL_REPOS_TRY(external_id, row_get_string_by_name(row, "external_id"));
  HADREL_REPOS_TRY(display_name, row_get_opt_string_by_name(row, "display_name"));
  HADREL_REPOS_TRY(external_kind, row_get_string_by_name(row, "external_kind"));
  HADREL_REPOS_TRY(status, row_get_string_by_name(row, "status"));
  HADREL_REPOS_TRY(created_at, row_get_i64_by_name(row, "created_at"));
  HADREL_REPOS_TRY(updated_at, row_get_i64_by_name(row, "updated_at"));
  return ChannelPairingRecord{std::move(id),           std::move(session_id),    std::move(connector_id),
                              std::move(channel_account_id), std::move(external_id), std::move(display_name),
                              std::move(external_kind), std::move(status),       created_at,
                              updated_at};
}

db::DbResult<ChannelReplyItemRecord> decode_channel_reply_item_row(const db::DbRow& row) {
  ChannelReplyItemRecord item;
  HADREL_REPOS_TRY(id, row_get_string_by_name(row, "id"));
  item.id = std::move(id);
  HADREL_REPOS_TRY(session_id, row_get_string_by_name(row, "session_id"));
  item.session_id = std::move(session_id);
  HADREL_REPOS_TRY(reply_key, row_get_string_by_name(row, "reply_key"));
  item.reply_key = std::move(reply_key);
  HADREL_REPOS_TRY(text, row_get_string_by_name(row, "text"));
  item.text = std::move(text);
  HADREL_REPOS_TRY(status, row_get_string_by_name(row, "status"));
  item.status = std::move(status);
  HADREL_REPOS_TRY(synced_at, row_get_opt_i64_by_name(row, "synced_at"));
  item.synced_at = synced_at;
  HADREL_REPOS_TRY(attempt_count, row_get_i64_by_name(row, "attempt_count"));
  item.attempt_count = attempt_count;
  HADREL_REPOS_TRY(next_action, row_get_opt_string_by_name(row, "next_action"));
  item.next_action = std::move(next_action);
  HADREL_REPOS_TRY(provider_receipt, row_get_opt_string_by_name(row, "provider_receipt"));
  item.provider_receipt = std::move(provider_receipt);
  HADREL_REPOS_TRY(error_code, row_get_opt_string_by_name(row, "error_code"));
  item.error_code = std::move(error_code);
  HADREL_REPOS_TRY(error_detail, row_get_opt_string_by_name(row, "error_detail"));
  item.error_detail = std::move(error_detail);
  HADREL_REPOS_TRY(last_audit_id, row_get_opt_string_by_name(row, "last_audit_id"));
  item.last_audit_id = std::move(last_audit_id);
  HADREL_REPOS_TRY(last_run_id, row_get_opt_string_by_name(row, "last_run_id"));
  item.last_run_id = std::move(last_run_id);
  HADREL_REPOS_TRY(last_attempt_at, row_get_opt_i64_by_name(row, "last_attempt_at"));
  item.last_attempt_at = last_attempt_at;
  HADREL_REPOS_TRY(handled_at, row_get_opt_i64_by_name(row, "handled_at"));
  item.handled_at = handled_at;
  HADREL_REPOS_TRY(created_at, row_get_i64_by_name(row, "created_at"));
  item.created_at = created_at;
  HADREL_REPOS_TRY(updated_at, row_get_i64_by_name(row, "updated_at"));
  item.updated_at = updated_at;
  return item;
}

db::DbResult<std::vector<ChannelPairingRecord>> list_session_channel_pairings(db::DbConnection& conn,
                                                                              std::string_view session_id) {
  return repo_support::read_row_list(conn, channel_session_rows_detail::kSessionPairings, db::db_params(session_id),
                                     decode_channel_pairing_row);
}

db::DbResult<std::vector<ChannelPairingRecord>> list_channel_pairings(db::DbConnection& conn) {
  return repo_support::read_row_list(conn, channel_session_rows_detail::kAllPairings, db::db_params(),
                                     decode_channel_pairing_row);
}

db::DbResult<std::optional<ChannelPairingRecord>> find_channel_pairing(db::DbConnection& conn,
                                                                       std::string_view session_id,
                                                                       std::string_view channel_account_id,
                                                                       std::string_view external_id) {
  return repo_support::read_single_row(conn, channel_session_rows_detail::kFindPairing,
                                       db::db_params(session_id, channel_account_id, external_id),
                                       decode_channel_pairing_row);
}

db::DbResult<std::optional<ChannelReplyItemRecord>> get_channel_reply_item(db::DbConnection& conn,
                                                                           std::string_view session_id,
                                                                           std::string_view reply_key) {
  return repo_support::read_single_row(conn, channel_session_rows_detail::kReplyItemByKey,
                                       db::db_params(session_id, reply_key), decode_channel_reply_item_row);
}

}  // namespace hadrel::repos
