#include <hadrel_repos/channel_deliveries.hpp>

#include "channel_delivery_retry.hpp"
#include "repo_support.hpp"

#include <fmt/format.h>

#include <string>

namespace hadrel::repos {

namespace channel_deliveries_detail {

namespace ht = hadrel::types;

const std::string kSelectDeliveryById =
    fmt::format("SELECT {} FROM channel_deliveries WHERE id = ?1", kChannelDeliveryColumns);
const std::string kSelectDeliveryByKey = fmt::format(
    "SELECT {} FROM channel_deliveries WHERE run_id = ?1 AND client_idempotency_key = ?2", kChannelDeliveryColumns);
const std::string kSelectItemById =
    fmt::format("SELECT {} FROM channel_delivery_items WHERE id = ?1", kChannelDeliveryItemColumns);
const std::string kSelectItemsOfDelivery = fmt::format(
    "SELECT {} FROM channel_delivery_items WHERE delivery_id = ?1 ORDER BY ordinal ASC", kChannelDeliveryItemColumns);
const std::string kSelectItemByIdentity = fmt::format(
    "SELECT {} FROM channel_delivery_items WHERE id = ?1 OR (delivery_id = ?2 AND ordinal = ?3) LIMIT 1",
    kChannelDeliveryItemColumns);

constexpr std::string_view kInsertDelivery =
    "INSERT INTO channel_deliveries (id, session_id, run_id, connector_id, account_id, conversation_id,"
    " client_idempotency_key, reply_to, context_ref, context_kind, conversation_type, text, status, attempt_count,"
    " created_at, updated_at, expires_at)"
    " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, 'draft', 0, ?13, ?13, ?14)"
    " ON CONFLICT (run_id, client_idempotency_key) DO NOTHING";

constexpr std::string_view kInsertItem =
    "INSERT INTO channel_delivery_items (id, delivery_id, ordinal, source_kind, artifact_id, display_name,"
    " media_kind, mime_type, size_bytes, sha256, spool_rel_path, status, attempt_count, created_at, updated_at)"
    " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, 'staging', 0, ?12, ?12)";

constexpr std::string_view kDraftToStaging =
    "UPDATE channel_deliveries SET status = 'staging', updated_at = ?2 WHERE id = ?1 AND status = 'draft'";

constexpr std::string_view kCountItems =
    "SELECT COUNT(*) AS total, COALESCE(SUM(CASE WHEN status <> 'staging' THEN 1 ELSE 0 END), 0) AS not_staging"
    " FROM channel_delivery_items WHERE delivery_id = ?1";

constexpr std::string_view kItemsToReady =
    "UPDATE channel_delivery_items SET status = 'ready', updated_at = ?2 WHERE delivery_id = ?1 AND status = 'staging'";

constexpr std::string_view kDeliveryToReady =
    "UPDATE channel_deliveries SET status = 'ready', next_attempt_at = NULL, updated_at = ?2 WHERE id = ?1";

db::DbError rule_error(std::string_view message) { return db::DbError::invalid_parameter(std::string(message)); }

template <class T>
db::DbResult<T> vocabulary(std::expected<T, ht::VocabularyParseError> parsed) {
  if (!parsed) return std::unexpected(db::DbError::invalid_parameter(parsed.error().message()));
  return *parsed;
}

bool is_blank(std::string_view text) { return text.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos; }

std::string_view trim_blank(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\n\r\f\v");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\n\r\f\v");
  return text.substr(first, last - first + 1);
}

bool is_sha256_hex(std::string_view text) {
  if (text.size() != 64) return false;
  for (const char c : text) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

bool is_safe_spool_path(std::string_view raw) {
  const std::string_view path = trim_blank(raw);
  if (path.empty() || path.front() == '/' || path.front() == '\\') return false;
  if (path.find_first_of("\\:") != std::string_view::npos) return false;
  std::size_t start = 0;
  for (;;) {
    const auto slash = path.find('/', start);
    const std::string_view segment = path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
    if (segment.empty() || segment == "." || segment == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

bool snapshot_is_valid(const ChannelDeliveryItemSnapshot& s) {
  return !is_blank(s.id) && !is_blank(s.delivery_id) && !is_blank(s.display_name) && s.ordinal >= 0 &&
         s.size_bytes >= 0 && is_sha256_hex(s.sha256) && is_safe_spool_path(s.spool_rel_path);
}

bool same_frozen_payload(const ChannelDeliveryRecord& stored, const NewChannelDelivery& wanted) {
  return stored.session_id == wanted.session_id && stored.connector_id == wanted.connector_id &&
         stored.account_id == wanted.account_id && stored.conversation_id == wanted.conversation_id &&
         stored.reply_to == wanted.reply_to && stored.context_ref == wanted.context_ref &&
         stored.context_kind == wanted.context_kind && stored.conversation_type == wanted.conversation_type &&
         stored.text == wanted.text && stored.expires_at == wanted.expires_at;
}

bool same_snapshot_facts(const ChannelDeliveryItemRecord& stored, const ChannelDeliveryItemSnapshot& s) {
  return stored.id == s.id && stored.delivery_id == s.delivery_id && stored.ordinal == s.ordinal &&
         stored.source_kind == s.source_kind && stored.artifact_id == s.artifact_id &&
         stored.display_name == s.display_name && stored.media_kind == s.media_kind &&
         stored.mime_type == s.mime_type && stored.size_bytes == s.size_bytes && stored.sha256 == s.sha256 &&
         stored.spool_rel_path == s.spool_rel_path;
}

db::DbResult<ChannelDeliveryRecord> create_in_transaction(db::DbConnection& conn, const NewChannelDelivery& d,
                                                          std::int64_t now) {
  HADREL_REPOS_CHECK(conn.execute_cached_with(kInsertDelivery, d.id, d.session_id, d.run_id, d.connector_id,
                                              d.account_id, d.conversation_id, d.client_idempotency_key, d.reply_to,
                                              d.context_ref, d.context_kind, ht::word_of(d.conversation_type), d.text,
                                              now, d.expires_at));
  HADREL_REPOS_TRY(stored, find_channel_delivery_by_key(conn, d.run_id, d.client_idempotency_key));
  if (!stored) return std::unexpected(rule_error("delivery insert returned no row"));
  if (!same_frozen_payload(*stored, d)) {
    return std::unexpected(rule_error("idempotency key replay changed frozen delivery payload"));
  }
  return std::move(*stored);
}

db::DbResult<ChannelDeliveryItemRecord> stage_in_transaction(db::DbConnection& conn,
                                                             const ChannelDeliveryItemSnapshot& s, std::int64_t now) {
  HADREL_REPOS_TRY(delivery, load_channel_delivery(conn, s.delivery_id));
  if (!delivery) return std::unexpected(rule_error("delivery not found"));
  if (delivery->status != ht::ChannelDeliveryStatus::draft && delivery->status != ht::ChannelDeliveryStatus::staging) {
    return std::unexpected(rule_error("items can only be staged on draft/staging delivery"));
  }
  HADREL_REPOS_TRY(existing, repo_support::read_single_row(conn, kSelectItemByIdentity,
                                                           db::db_params(s.id, s.delivery_id, s.ordinal),
                                                           decode_channel_delivery_item_row));
  if (existing) {
    if (!same_snapshot_facts(*existing, s)) {
      return std::unexpected(rule_error("item identity replay changed immutable snapshot facts"));
    }
    return std::move(*existing);
  }
  HADREL_REPOS_CHECK(conn.execute_cached_with(kInsertItem, s.id, s.delivery_id, s.ordinal, ht::word_of(s.source_kind),
                                              s.artifact_id, s.display_name, ht::word_of(s.media_kind), s.mime_type,
                                              s.size_bytes, s.sha256, s.spool_rel_path, now));
  HADREL_REPOS_CHECK(conn.execute_cached_with(kDraftToStaging, s.delivery_id, now));
  HADREL_REPOS_TRY(stored, load_channel_delivery_item(conn, s.id));
  if (!stored) return std::unexpected(rule_error("staged item insert returned no row"));
  return std::move(*stored);
}

db::DbResult<ChannelDeliveryRecord> mark_ready_in_transaction(db::DbConnection& conn, std::string_view id,
                                                              std::int64_t now) {
  HADREL_REPOS_TRY(delivery, load_channel_delivery(conn, id));
  if (!delivery) return std::unexpected(rule_error("delivery not found"));
  if (delivery->status == ht::ChannelDeliveryStatus::ready) return std::move(*delivery);
  if (delivery->status != ht::ChannelDeliveryStatus::draft && delivery->status != ht::ChannelDeliveryStatus::staging) {
    return std::unexpected(rule_error("delivery cannot transition to ready"));
  }
  HADREL_REPOS_TRY(counts, conn.query_row_cached(kCountItems, {db::DbValue::text(std::string(id))}));
  std::int64_t total = 0;
  std::int64_t not_staging = 0;
  if (counts) {
    HADREL_REPOS_TRY(total_value, counts->get_opt_i64(0));
    HADREL_REPOS_TRY(not_staging_value, counts->get_opt_i64(1));
    total = total_value.value_or(0);
    not_staging = not_staging_value.value_or(0);
  }
  if (total == 0 || not_staging != 0) {
    return std::unexpected(rule_error("delivery requires one or more fully staged items"));
  }
  HADREL_REPOS_CHECK(conn.execute_cached_with(kItemsToReady, id, now));
  HADREL_REPOS_CHECK(conn.execute_cached_with(kDeliveryToReady, id, now));
  HADREL_REPOS_TRY(reread, load_channel_delivery(conn, id));
  if (!reread) return std::unexpected(rule_error("delivery disappeared"));
  return std::move(*reread);
}

}  // namespace channel_deliveries_detail

namespace cdd = channel_deliveries_detail;

db::DbResult<ChannelDeliveryRecord> decode_channel_delivery_row(const db::DbRow& row) {
  ChannelDeliveryRecord r;
  HADREL_REPOS_TRY(id, row.get_string(0));
  r.id = std::move(id);
  HADREL_REPOS_TRY(session_id, row.get_string(1));
  r.session_id = std::move(session_id);
  HADREL_REPOS_TRY(run_id, row.get_string(2));
  r.run_id = std::move(run_id);
  HADREL_REPOS_TRY(connector_id, row.get_string(3));
  r.connector_id = std::move(connector_id);
  HADREL_REPOS_TRY(account_id, row.get_string(4));
  r.account_id = std::move(account_id);
  HADREL_REPOS_TRY(conversation_id, row.get_string(5));
  r.conversation_id = std::move(conversation_id);
  HADREL_REPOS_TRY(key, row.get_string(6));
  r.client_idempotency_key = std::move(key);
  HADREL_REPOS_TRY(reply_to, row.get_opt_string(7));
  r.reply_to = std::move(reply_to);
  HADREL_REPOS_TRY(context_ref, row.get_opt_string(8));
  r.context_ref = std::move(context_ref);
  HADREL_REPOS_TRY(context_kind, row.get_string(9));
  r.context_kind = std::move(context_kind);
  HADREL_REPOS_TRY(conversation_type_word, row.get_string(10));
  HADREL_REPOS_TRY(conversation_type, cdd::vocabulary(types::parse_channel_conversation_type(conversation_type_word)));
  r.conversation_type = conversation_type;
  HADREL_REPOS_TRY(text, row.get_string(11));
  r.text = std::move(text);
  HADREL_REPOS_TRY(status_word, row.get_string(12));
  HADREL_REPOS_TRY(status, cdd::vocabulary(types::parse_channel_delivery_status(status_word)));
  r.status = status;
  HADREL_REPOS_TRY(attempt_count, row.get_i64(13));
  r.attempt_count = attempt_count;
  HADREL_REPOS_TRY(next_attempt_at, row.get_opt_i64(14));
  r.next_attempt_at = next_attempt_at;
  HADREL_REPOS_TRY(lease_owner, row.get_opt_string(15));
  r.lease_owner = std::move(lease_owner);
  HADREL_REPOS_TRY(lease_expires_at, row.get_opt_i64(16));
  r.lease_expires_at = lease_expires_at;
  HADREL_REPOS_TRY(created_at, row.get_i64(17));
  r.created_at = created_at;
  HADREL_REPOS_TRY(updated_at, row.get_i64(18));
  r.updated_at = updated_at;
  HADREL_REPOS_TRY(completed_at, row.get_opt_i64(19));
  r.completed_at = completed_at;
  HADREL_REPOS_TRY(expires_at, row.get_opt_i64(20));
  r.expires_at = expires_at;
  return r;
}

db::DbResult<ChannelDeliveryItemRecord> decode_channel_delivery_item_row(const db::DbRow& row) {
  ChannelDeliveryItemRecord r;
  HADREL_REPOS_TRY(id, row.get_string(0));
  r.id = std::move(id);
  HADREL_REPOS_TRY(delivery_id, row.get_string(1));
  r.delivery_id = std::move(delivery_id);
  HADREL_REPOS_TRY(ordinal, row.get_i64(2));
  r.ordinal = ordinal;
  HADREL_REPOS_TRY(source_kind_word, row.get_string(3));
  HADREL_REPOS_TRY(source_kind, cdd::vocabulary(types::parse_channel_delivery_source_kind(source_kind_word)));
  r.source_kind = source_kind;
  HADREL_REPOS_TRY(artifact_id, row.get_opt_string(4));
  r.artifact_id = std::move(artifact_id);
  HADREL_REPOS_TRY(display_name, row.get_string(5));
  r.display_name = std::move(display_name);
  HADREL_REPOS_TRY(media_kind_word, row.get_string(6));
  HADREL_REPOS_TRY(media_kind, cdd::vocabulary(types::parse_channel_media_kind(media_kind_word)));
  r.media_kind = media_kind;
  HADREL_REPOS_TRY(mime_type, row.get_opt_string(7));
  r.mime_type = std::move(mime_type);
  HADREL_REPOS_TRY(size_bytes, row.get_i64(8));
  r.size_bytes = size_bytes;
  HADREL_REPOS_TRY(sha256, row.get_string(9));
  r.sha256 = std::move(sha256);
  HADREL_REPOS_TRY(spool_rel_path, row.get_string(10));
  r.spool_rel_path = std::move(spool_rel_path);
  HADREL_REPOS_TRY(status_word, row.get_string(11));
  HADREL_REPOS_TRY(status, cdd::vocabulary(types::parse_channel_delivery_item_status(status_word)));
  r.status = status;
  HADREL_REPOS_TRY(attempt_count, row.get_i64(12));
  r.attempt_count = attempt_count;
  HADREL_REPOS_TRY(next_attempt_at, row.get_opt_i64(13));
  r.next_attempt_at = next_attempt_at;
  HADREL_REPOS_TRY(platform_message_id, row.get_opt_string(14));
  r.platform_message_id = std::move(platform_message_id);
  HADREL_REPOS_TRY(platform_resource_id, row.get_opt_string(15));
  r.platform_resource_id = std::move(platform_resource_id);
  HADREL_REPOS_TRY(error_code, row.get_opt_string(16));
  r.error_code = std::move(error_code);
  HADREL_REPOS_TRY(error_detail, row.get_opt_string(17));
  r.error_detail = std::move(error_detail);
  HADREL_REPOS_TRY(created_at, row.get_i64(18));
  r.created_at = created_at;
  HADREL_REPOS_TRY(updated_at, row.get_i64(19));
  r.updated_at = updated_at;
  return r;
}

db::DbResult<std::optional<ChannelDeliveryRecord>> load_channel_delivery(db::DbConnection& conn, std::string_view id) {
  return repo_support::read_single_row(conn, cdd::kSelectDeliveryById, db::db_params(id),
                                       decode_channel_delivery_row);
}

db::DbResult<std::optional<ChannelDeliveryRecord>> find_channel_delivery_by_key(
    db::DbConnection& conn, std::string_view run_id, std::string_view client_idempotency_key) {
  return repo_support::read_single_row(conn, cdd::kSelectDeliveryByKey, db::db_params(run_id, client_idempotency_key),
                                       decode_channel_delivery_row);
}

db::DbResult<std::optional<ChannelDeliveryItemRecord>> load_channel_delivery_item(db::DbConnection& conn,
                                                                                   std::string_view id) {
  return repo_support::read_single_row(conn, cdd::kSelectItemById, db::db_params(id),
                                       decode_channel_delivery_item_row);
}

db::DbResult<std::vector<ChannelDeliveryItemRecord>> list_channel_delivery_items(db::DbConnection& conn,
                                                                                 std::string_view delivery_id) {
  return repo_support::read_row_list(conn, cdd::kSelectItemsOfDelivery, db::db_params(delivery_id),
                                     decode_channel_delivery_item_row);
}

db::DbResult<ChannelDeliveryRecord> create_channel_delivery(db::DbConnection& conn, const NewChannelDelivery& delivery,
                                                            std::int64_t now) {
  return channel_delivery_retry::run_with_busy_retry(
      conn, [&](db::DbConnection& c) { return cdd::create_in_transaction(c, delivery, now); });
}

db::DbResult<ChannelDeliveryItemRecord> stage_channel_delivery_item(db::DbConnection& conn,
                                                                    const ChannelDeliveryItemSnapshot& snapshot,
                                                                    std::int64_t now) {
  if (!cdd::snapshot_is_valid(snapshot)) {
    return std::unexpected(cdd::rule_error("invalid immutable delivery item snapshot"));
  }
  return channel_delivery_retry::run_with_busy_retry(
      conn, [&](db::DbConnection& c) { return cdd::stage_in_transaction(c, snapshot, now); });
}

db::DbResult<ChannelDeliveryRecord> mark_channel_delivery_ready(db::DbConnection& conn, std::string_view delivery_id,
                                                                std::int64_t now) {
  return channel_delivery_retry::run_with_busy_retry(
      conn, [&](db::DbConnection& c) { return cdd::mark_ready_in_transaction(c, delivery_id, now); });
}

}  // namespace hadrel::repos
