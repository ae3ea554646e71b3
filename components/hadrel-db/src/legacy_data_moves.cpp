#include "hadrel_db/legacy_data_moves.hpp"

#include <hadrel_db/row.hpp>
#include <hadrel_db/statement.hpp>
#include <hadrel_db/transaction.hpp>

#include <hadrel_util/clock.hpp>
#include <hadrel_util/stderr_line.hpp>
#include <hadrel_util/text.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace hadrel::db {

namespace legacy_data_moves_detail {

constexpr std::string_view kLogSource = "tolvane-db";

constexpr std::string_view kSelectConnectorIds =
    "SELECT channel_connector_id FROM sessions"
    " WHERE channel_connector_id IS NOT NULL AND channel_connector_id != ''"
    " UNION"
    " SELECT connector_id FROM channel_pairings WHERE connector_id != ''";

// Only sessions without an account are given one; the match ignores letter case
// but not surrounding blanks, as the stored value is compared as read.
constexpr std::string_view kAssignLegacyAccount =
    "UPDATE sessions SET channel_account_id = ?1, channel_connector_id = ?2"
    " WHERE (channel_account_id IS NULL OR channel_account_id = '')"
    " AND lower(channel_connector_id) = lower(?3)";

// INSERT OR IGNORE keeps earlier copies and rows the repositories wrote since.
constexpr std::string_view kCopyFirstFormChannelRows =
    "INSERT OR IGNORE INTO channel_pairings_legacy_v2"
    " (id, session_id, channel_account_id, connector_id, external_id, display_name, external_kind, status,"
    " created_at, updated_at)"
    " SELECT p.id, p.session_id,"
    " CASE WHEN s.channel_account_id IS NOT NULL AND s.channel_account_id != '' THEN s.channel_account_id"
    " ELSE 'legacy:' || lower(p.connector_id) END,"
    " CASE WHEN s.channel_connector_id IS NOT NULL AND s.channel_connector_id != '' THEN s.channel_connector_id"
    " ELSE lower(p.connector_id) END,"
    " p.external_id, p.display_name, p.external_kind, p.status, p.created_at, p.updated_at"
    " FROM channel_pairings p JOIN sessions s ON s.id = p.session_id;"
    " INSERT OR IGNORE INTO channel_ingest_events_legacy_v2"
    " (id, session_id, channel_account_id, connector_id, external_id, external_message_id, message_id, created_at)"
    " SELECT e.id, e.session_id,"
    " CASE WHEN s.channel_account_id IS NOT NULL AND s.channel_account_id != '' THEN s.channel_account_id"
    " ELSE 'legacy:' || lower(e.connector_id) END,"
    " CASE WHEN s.channel_connector_id IS NOT NULL AND s.channel_connector_id != '' THEN s.channel_connector_id"
    " ELSE lower(e.connector_id) END,"
    " e.external_id, e.external_message_id, e.message_id, e.created_at"
    " FROM channel_ingest_events e JOIN sessions s ON s.id = e.session_id;";

constexpr std::array<std::string_view, 7> kCloudUploadColumns = {
    "id", "name", "local_path", "hash", "size", "workbench_mode", "created_at",
};

constexpr std::string_view kSelectCloudUploads =
    "SELECT id, name, local_path, hash, size, workbench_mode, created_at FROM cloud_uploads";

constexpr std::string_view kCountCloudUploads = "SELECT COUNT(*) FROM cloud_uploads";

constexpr std::string_view kInsertUploadNode =
    "INSERT OR IGNORE INTO kb_nodes"
    " (id, parent_id, kind, name, rel_path, mode, source_path, content_path, hash, size, mtime, status, present,"
    " workbench_mode, created_at, updated_at)"
    " VALUES (?1, NULL, 'file', ?2, ?2, 'link', ?3, ?3, ?4, ?5, NULL, 'pending', 1, ?6, ?7, ?8)";

// The node must be exactly the one the insert would have written; updated_at
// is not compared.
constexpr std::string_view kCountMatchingNode =
    "SELECT COUNT(*) FROM kb_nodes"
    " WHERE id = ?1 AND parent_id IS NULL AND kind = 'file' AND name = ?2 AND rel_path = ?2 AND mode = 'link'"
    " AND source_path = ?3 AND content_path = ?3 AND hash IS ?4 AND size = ?5 AND workbench_mode IS ?6"
    " AND created_at = ?7 AND mtime IS NULL AND status = 'pending' AND present = 1";

constexpr std::string_view kDeleteMovedUpload =
    "DELETE FROM cloud_uploads"
    " WHERE id = ?1 AND name = ?2 AND local_path = ?3 AND hash IS ?4 AND size = ?5 AND workbench_mode IS ?6"
    " AND created_at = ?7";

// The count of a COUNT(*) query with positional parameters.
DbResult<std::int64_t> query_count(DbConnection& conn, std::string_view sql, DbParams params = {}) {
  auto row = conn.query_row(sql, std::move(params));
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::unexpected(DbError::not_found());
  return (*row)->get_i64(0);
}

DbResult<std::vector<std::string>> query_first_column_texts(DbConnection& conn, std::string_view sql) {
  auto rows = conn.query_rows(sql);
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<DbResult<std::string>> texts;
  texts.reserve(rows->size());
  for (const DbRow& row : *rows) texts.push_back(row.get_string(0));
  return db_collect_strings(std::move(texts));
}

DbResult<std::vector<std::string>> cloud_upload_column_names(DbConnection& conn) {
  auto statement = db_prepare(conn, "PRAGMA table_info(cloud_uploads)");
  if (!statement) return std::unexpected(std::move(statement.error()));
  return db_collect_name_column(*statement);
}

// qq/qqbot and wecom/wxwork name the same two connectors; anything else has
// no legacy account form.
std::optional<std::string_view> canonical_legacy_connector(std::string_view connector_id) {
  const std::string key = util::ascii_lower(util::trim_unicode(connector_id));
  if (key == "qq" || key == "qqbot") return "qq";
  if (key == "wecom" || key == "wxwork") return "wecom";
  return std::nullopt;
}

DbStatus assign_legacy_accounts(DbConnection& conn, const std::vector<std::string>& connector_ids) {
  for (const std::string& connector_id : connector_ids) {
    const auto canonical = canonical_legacy_connector(connector_id);
    if (!canonical) continue;
    auto updated = db_execute_three_params(conn, kAssignLegacyAccount,
                                           db_text_value(fmt::format("legacy:{}", *canonical)),
                                           db_text_value(*canonical), db_text_value(connector_id));
    if (!updated) return std::unexpected(std::move(updated.error()));
  }
  return {};
}

bool has_recognised_upload_columns(const std::vector<std::string>& columns) {
  if (columns.size() != kCloudUploadColumns.size()) return false;
  return std::ranges::all_of(columns, [](const std::string& column) {
    return std::ranges::find(kCloudUploadColumns, column) != kCloudUploadColumns.end();
  });
}

// Moves one upload; true when it moved, false when it stays in cloud_uploads.
DbResult<bool> move_upload_row(DbConnection& conn, const DbRow& row, std::int64_t now_ms) {
  const std::vector<DbValue>& v = row.values();
  auto inserted = db_execute_eight_params(conn, kInsertUploadNode, v[0], v[1], v[2], v[3], v[4], v[5], v[6],
                                          DbValue::integer(now_ms));
  if (!inserted) return std::unexpected(std::move(inserted.error()));
  auto matching = query_count(conn, kCountMatchingNode, DbParams(v.begin(), v.begin() + 7));
  if (!matching) return std::unexpected(std::move(matching.error()));
  if (*matching != 1) return false;
  auto deleted = db_execute_seven_params(conn, kDeleteMovedUpload, v[0], v[1], v[2], v[3], v[4], v[5], v[6]);
  if (!deleted) return std::unexpected(std::move(deleted.error()));
  return *deleted > 0;
}

}  // namespace legacy_data_moves_detail

DbStatus migrate_channel_accounts_legacy_v2(DbConnection& conn) {
  namespace d = legacy_data_moves_detail;
  // Read everything before the first write.
  auto connector_ids = d::query_first_column_texts(conn, d::kSelectConnectorIds);
  if (!connector_ids) return std::unexpected(std::move(connector_ids.error()));

  if (auto begun = db_execute(conn, "BEGIN"); !begun) return std::unexpected(std::move(begun.error()));
  if (auto assigned = d::assign_legacy_accounts(conn, *connector_ids); !assigned) {
    db_rollback(conn, false);
    return assigned;
  }
  if (auto copied = db_execute_batch(conn, d::kCopyFirstFormChannelRows); !copied) {
    db_rollback(conn, false);
    return copied;
  }
  return db_commit(conn, false);
}

DbStatus migrate_cloud_uploads_to_kb_nodes(DbConnection& conn) {
  namespace d = legacy_data_moves_detail;
  auto savepoint = db_savepoint(conn);
  if (!savepoint) return std::unexpected(std::move(savepoint.error()));
  // Every early return below drops the guard unreleased, which rolls back.

  // The shape is checked before the rows are read, so that a table missing one
  // of the seven columns is deferred instead of failing every open.
  auto columns = d::cloud_upload_column_names(conn);
  if (!columns) return std::unexpected(std::move(columns.error()));
  if (!d::has_recognised_upload_columns(*columns)) {
    auto pending = d::query_count(conn, d::kCountCloudUploads);
    if (!pending) return std::unexpected(std::move(pending.error()));
    if (*pending > 0) {
      util::write_stderr_line(fmt::format(
          "{}: legacy cloud upload migration deferred; unrecognized source columns, all rows preserved",
          d::kLogSource));
    }
    return db_savepoint_release(std::move(*savepoint));
  }

  auto rows = conn.query_rows(d::kSelectCloudUploads);
  if (!rows) return std::unexpected(std::move(rows.error()));
  if (rows->empty()) return db_savepoint_release(std::move(*savepoint));

  const std::int64_t now_ms = util::now_unix_ms();
  std::uint64_t retained = 0;
  for (const DbRow& row : *rows) {
    auto moved = d::move_upload_row(conn, row, now_ms);
    if (!moved) return std::unexpected(std::move(moved.error()));
    if (!*moved) ++retained;
  }
  if (auto released = db_savepoint_release(std::move(*savepoint)); !released) return released;

  if (retained > 0) {
    util::write_stderr_line(fmt::format(
        "{}: legacy cloud upload migration retained {} conflicting rows; source data preserved", d::kLogSource,
        retained));
  }
  return {};
}

}  // namespace hadrel::db
