// Outbound IM channel deliveries: the rows of `channel_deliveries` and
// `channel_delivery_items`, their reads, and the writes that build a delivery
// (create, stage an item, mark ready).
//
// All calls block: they run their SQL on the calling thread, and the writes
// may sleep there while they wait out a busy store (at most 32 attempts,
// about one second in all). Records are plain values; thread-compatible.
#pragma once

#include <hadrel_db/connection.hpp>
#include <hadrel_db/db_error.hpp>
#include <hadrel_db/row.hpp>
#include <hadrel_types/delivery_vocabularies.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hadrel::repos {

// One `channel_deliveries` row. Times are ms since the Unix epoch.
struct ChannelDeliveryRecord {
  std::string id{};
  std::string session_id{};
  std::string run_id{};
  std::string connector_id{};
  std::string account_id{};
  std::string conversation_id{};
  std::string client_idempotency_key{};
  std::optional<std::string> reply_to{};
  std::optional<std::string> context_ref{};
  std::string context_kind{};
  types::ChannelConversationType conversation_type{types::ChannelConversationType::unknown};
  std::string text{};
  types::ChannelDeliveryStatus status{types::ChannelDeliveryStatus::draft};
  std::int64_t attempt_count = 0;
  std::optional<std::int64_t> next_attempt_at{};
  std::optional<std::string> lease_owner{};
  std::optional<std::int64_t> lease_expires_at{};
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::optional<std::int64_t> completed_at{};
  std::optional<std::int64_t> expires_at{};

  bool operator==(const ChannelDeliveryRecord&) const = default;
};

// One `channel_delivery_items` row.
struct ChannelDeliveryItemRecord {
  std::string id{};
  std::string delivery_id{};
  std::int64_t ordinal = 0;
  types::ChannelDeliverySourceKind source_kind{types::ChannelDeliverySourceKind::artifact};
  std::optional<std::string> artifact_id{};
  std::string display_name{};
  types::ChannelMediaKind media_kind{types::ChannelMediaKind::file};
  std::optional<std::string> mime_type{};
  std::int64_t size_bytes = 0;
  std::string sha256{};
  std::string spool_rel_path{};
  types::ChannelDeliveryItemStatus status{types::ChannelDeliveryItemStatus::staging};
  std::int64_t attempt_count = 0;
  std::optional<std::int64_t> next_attempt_at{};
  std::optional<std::string> platform_message_id{};
  std::optional<std::string> platform_resource_id{};
  std::optional<std::string> error_code{};
  std::optional<std::string> error_detail{};
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;

  bool operator==(const ChannelDeliveryItemRecord&) const = default;
};

// Input of create_channel_delivery; the caller chooses the id.
struct NewChannelDelivery {
  std::string id{};
  std::string session_id{};
  std::string run_id{};
  std::string connector_id{};
  std::string account_id{};
  std::string conversation_id{};
  std::string client_idempotency_key{};
  std::string context_kind{};
  std::string text{};
  std::optional<std::string> reply_to{};
  std::optional<std::string> context_ref{};
  types::ChannelConversationType conversation_type{types::ChannelConversationType::unknown};
  std::optional<std::int64_t> expires_at{};
};

// Input of stage_channel_delivery_item: the immutable facts of one item whose
// file already lies in the outbound spool.
struct ChannelDeliveryItemSnapshot {
  std::string id{};
  std::string delivery_id{};
  std::string display_name{};
  std::string sha256{};
  std::string spool_rel_path{};
  std::optional<std::string> artifact_id{};
  std::optional<std::string> mime_type{};
  std::int64_t ordinal = 0;
  std::int64_t size_bytes = 0;
  types::ChannelDeliverySourceKind source_kind{types::ChannelDeliverySourceKind::artifact};
  types::ChannelMediaKind media_kind{types::ChannelMediaKind::file};
};

// The SELECT lists the decoders below expect, in decoding order.
inline constexpr std::string_view kChannelDeliveryColumns =
    "id, session_id, run_id, connector_id, account_id, conversation_id, client_idempotency_key, reply_to,"
    " context_ref, context_kind, conversation_type, text, status, attempt_count, next_attempt_at, lease_owner,"
    " lease_expires_at, created_at, updated_at, completed_at, expires_at";
inline constexpr std::string_view kChannelDeliveryItemColumns =
    "id, delivery_id, ordinal, source_kind, artifact_id, display_name, media_kind, mime_type, size_bytes, sha256,"
    " spool_rel_path, status, attempt_count, next_attempt_at, platform_message_id, platform_resource_id,"
    " error_code, error_detail, created_at, updated_at";

// Decode by column position; the first failing column gives its error. A word
// outside a vocabulary is InvalidParameter "unknown <label> value: <text>".
db::DbResult<ChannelDeliveryRecord> decode_channel_delivery_row(const db::DbRow& row);
db::DbResult<ChannelDeliveryItemRecord> decode_channel_delivery_item_row(const db::DbRow& row);

// Single-row reads: no row is absent.
db::DbResult<std::optional<ChannelDeliveryRecord>> load_channel_delivery(db::DbConnection& conn, std::string_view id);
db::DbResult<std::optional<ChannelDeliveryRecord>> find_channel_delivery_by_key(
    db::DbConnection& conn, std::string_view run_id, std::string_view client_idempotency_key);
db::DbResult<std::optional<ChannelDeliveryItemRecord>> load_channel_delivery_item(db::DbConnection& conn,
                                                                                   std::string_view id);
// The items of a delivery by ordinal ascending.
db::DbResult<std::vector<ChannelDeliveryItemRecord>> list_channel_delivery_items(db::DbConnection& conn,
                                                                                 std::string_view delivery_id);

// Idempotent on (run_id, client_idempotency_key): a replay returns the row
// stored first, in whatever status it has reached, provided its frozen fields
// are unchanged; else InvalidParameter
// "idempotency key replay changed frozen delivery payload".
db::DbResult<ChannelDeliveryRecord> create_channel_delivery(db::DbConnection& conn, const NewChannelDelivery& delivery,
                                                            std::int64_t now);

// Checks the snapshot before touching the store ("invalid immutable delivery
// item snapshot"), then stores it in staging, or returns the stored item when
// the same snapshot was staged before. Moves a draft delivery to staging.
db::DbResult<ChannelDeliveryItemRecord> stage_channel_delivery_item(db::DbConnection& conn,
                                                                    const ChannelDeliveryItemSnapshot& snapshot,
                                                                    std::int64_t now);

// draft/staging with every item staging -> ready (items too). Ready already:
// returned unchanged.
db::DbResult<ChannelDeliveryRecord> mark_channel_delivery_ready(db::DbConnection& conn, std::string_view delivery_id,
                                                                std::int64_t now);

}  // namespace hadrel::repos
