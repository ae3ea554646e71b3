// Rows of the IM channel state kept with a session: the pairing of a session
// with one conversation of an IM account (`channel_pairings_legacy_v2`) and the
// reply items of a session's IM conversation (`channel_reply_items`), with the
// reads that return them.
//
// Decoders are pure functions of the row; the reads block on SQL on the calling
// thread over a caller-owned connection.
#pragma once

#include <hadrel_db/connection.hpp>
#include <hadrel_db/db_error.hpp>
#include <hadrel_db/row.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hadrel::repos {

struct ChannelPairingRecord {
  std::string id{};
  std::string session_id{};
  std::string connector_id{};
  std::string channel_account_id{};
  std::string external_id{};  // the conversation's id on the IM platform
  std::optional<std::string> display_name{};
  std::string external_kind{};
  std::string status{};
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;

  bool operator==(const ChannelPairingRecord&) const = default;
};

struct ChannelReplyItemRecord {
  std::string id{};
  std::string session_id{};
  std::string reply_key{};  // the reply's key within its session
  std::string text{};
  std::string status{};  // "handled" is settled
  std::optional<std::int64_t> synced_at{};
  std::int64_t attempt_count = 0;
  std::optional<std::string> next_action{};
  std::optional<std::string> provider_receipt{};
  std::optional<std::string> error_code{};
  std::optional<std::string> error_detail{};
  std::optional<std::string> last_audit_id{};
  std::optional<std::string> last_run_id{};
  std::optional<std::int64_t> last_attempt_at{};
  std::optional<std::int64_t> handled_at{};
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;

  bool operator==(const ChannelReplyItemRecord&) const = default;
};

// Column by column by name, values as stored; the first missing column or NULL
// in a required one fails the row with the database layer's error.
db::DbResult<ChannelPairingRecord> decode_channel_pairing_row(const db::DbRow& row);
db::DbResult<ChannelReplyItemRecord> decode_channel_reply_item_row(const db::DbRow& row);

// Pairings of a session, most recently updated first.
db::DbResult<std::vector<ChannelPairingRecord>> list_session_channel_pairings(db::DbConnection& conn,
                                                                              std::string_view session_id);
// Every pairing, most recently updated first.
db::DbResult<std::vector<ChannelPairingRecord>> list_channel_pairings(db::DbConnection& conn);
// The pairing of a session with one conversation of an account; absent when none.
db::DbResult<std::optional<ChannelPairingRecord>> find_channel_pairing(db::DbConnection& conn,
                                                                       std::string_view session_id,
                                                                       std::string_view channel_account_id,
                                                                       std::string_view external_id);

// The reply item of a session with this key; absent when none.
db::DbResult<std::optional<ChannelReplyItemRecord>> get_channel_reply_item(db::DbConnection& conn,
                                                                           std::string_view session_id,
                                                                           std::string_view reply_key);

}  // namespace hadrel::repos
