#pragma once

// Main-store tables of the IM channel bookkeeping: session pairings and the
// dedupe record of taken-in messages (each in a first and an account-keyed
// form), reply audits and owed reply items, sync archives, webhook logs and
// their recovery audits, connector self-tests.

#include <array>
#include <string_view>

#include <hadrel_db/connection.hpp>
#include <hadrel_db/db_error.hpp>

namespace hadrel::db {

// CREATE TABLE / CREATE INDEX IF NOT EXISTS statements, each table followed by
// its indexes. No BEGIN/COMMIT: the base script wraps the whole schema.
extern const std::string_view kChannelPairingsDdl;
extern const std::string_view kChannelPairingsLegacyV2Ddl;
extern const std::string_view kChannelIngestEventsDdl;
extern const std::string_view kChannelIngestEventsLegacyV2Ddl;
extern const std::string_view kChannelReplyAuditsDdl;
extern const std::string_view kChannelReplyItemsDdl;
extern const std::string_view kChannelSyncArchivesDdl;
extern const std::string_view kChannelWebhookLogsDdl;
extern const std::string_view kChannelWebhookRecoveryAuditsDdl;
extern const std::string_view kChannelConnectorSelfTestsDdl;

// The ten tables in the order they take in the main store's base script.
extern const std::array<std::string_view, 10> kChannelTableDdls;

// Columns added to files created before they existed, one ALTER TABLE ... ADD
// COLUMN each, in the order the migration runs them: the reply-audits group,
// then the reply-items group.
extern const std::array<std::string_view, 6> kChannelReplyAuditsAddedColumns;
extern const std::array<std::string_view, 9> kChannelReplyItemsAddedColumns;

// Creates every table of this group with its indexes; all or nothing, and a
// no-op for what already exists. Safe inside or outside a transaction.
DbResult<void> create_channel_tables(DbConnection& conn);

// Adds the listed columns the two reply tables lack, in the lists' order,
// keeping every row; columns already present are skipped. A missing table is
// an error.
DbResult<void> upgrade_channel_columns(DbConnection& conn);

}  // namespace hadrel::db
