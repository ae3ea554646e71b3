#include <hadrel_db/schema_channels.hpp>

#include <string>

#include <hadrel_db/schema_column_upgrade.hpp>

namespace hadrel::db {

constexpr std::string_view kChannelPairingsDdl = R"sql(
CREATE TABLE IF NOT EXISTS channel_pairings (
    id TEXT PRIMARY KEY,
    session_id TEXT NOT NULL,
    connector_id TEXT NOT NULL,
    external_id TEXT NOT NULL,
    display_name TEXT,
    external_kind TEXT NOT NULL DEFAULT 'group',
    status TEXT NOT NULL DEFAULT 'pending',
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    UNIQUE (session_id, connector_id, external_id),
    FOREIGN KEY (session_id) REFERENCES sessions(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_channel_pairings_session
    ON channel_pairings(session_id, status, updated_at DESC);
)sql";

constexpr std::string_view kChannelPairingsLegacyV2Ddl = R"sql(
CREATE TABLE IF NOT EXISTS channel_pairings_legacy_v2 (
    id TEXT PRIMARY KEY,
    session_id TEXT NOT NULL,
    channel_account_id TEXT NOT NULL,
    connector_id TEXT NOT NULL,
    external_id TEXT NOT NULL,
    display_name TEXT,
    external_kind TEXT NOT NULL DEFAULT 'group',
    status TEXT NOT NULL DEFAULT 'pending',
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    UNIQUE (session_id, channel_account_id, external_id),
    FOREIGN KEY (session_id) REFERENCES sessions(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_channel_pairings_legacy_v2_session
    ON channel_pairings_legacy_v2(session_id, channel_account_id, status, updated_at DESC);
)sql";

constexpr std::string_view kChannelIngestEventsDdl = R"sql(
CREATE TABLE IF NOT EXISTS channel_ingest_events (
    id TEXT PRIMARY KEY,
    session_id TEXT NOT NULL,
    connector_id TEXT NOT NULL,
    external_id TEXT NOT NULL,
    external_message_id TEXT NOT NULL,
    message_id TEXT NOT NULL,
    created_at INTEGER NOT NULL,
    UNIQUE (connector_id, external_id, external_message_id),
    FOREIGN KEY (session_id) REFERENCES sessions(id) ON DELETE CASCADE,
    FOREIGN KEY (message_id) REFERENCES messages(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_channel_ingest_events_session
    ON channel_ingest_events(session_id, created_at DESC);
)sql";

constexpr std::string_view kChannelIngestEventsLegacyV2Ddl = R"sql(
CREATE TABLE IF NOT EXISTS channel_ingest_events_legacy_v2 (
    id TEXT PRIMARY KEY,
    session_id TEXT NOT NULL,
    channel_account_id TEXT NOT NULL,
    connector_id TEXT NOT NULL,
    external_id TEXT NOT NULL,
    external_message_id TEXT NOT NULL,
    message_id TEXT NOT NULL,
    created_at INTEGER NOT NULL,
    UNIQUE (channel_account_id, external_id, external_message_id),
    FOREIGN KEY (session_id) REFERENCES sessions(id) ON DELETE CASCADE,
    FOREIGN KEY (message_id) REFERENCES messages(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_channel_ingest_events_legacy_v2_session
    ON channel_ingest_events_legacy_v2(session_id, channel_account_id, created_at DESC);
)sql";

constexpr std::string_view kChannelReplyAuditsDdl = R"sql(
CREATE TABLE IF NOT EXISTS channel_reply_audits (
    id TEXT PRIMARY KEY,
    session_id TEXT NOT NULL,
    connector_id TEXT,
    external_id TEXT,
    external_message_id TEXT,
    status TEXT NOT NULL,
    target TEXT NOT NULL DEFAULT '[]',
    body TEXT NOT NULL DEFAULT '',
    blockers TEXT NOT NULL DEFAULT '[]',
    attempt_count INTEGER NOT NULL DEFAULT 1,
    next_action TEXT,
    provider_receipt TEXT,
    error_code TEXT,
    error_detail TEXT,
    reply_key TEXT,
    source_message_id TEXT,
    run_id TEXT,
    created_at INTEGER NOT NULL,
    FOREIGN KEY (session_id) REFERENCES sessions(id) ON DELETE CASCADE,
    FOREIGN KEY (source_message_id) REFERENCES messages(id) ON DELETE SET NULL
);
CREATE INDEX IF NOT EXISTS idx_channel_reply_audits_session
    ON channel_reply_audits(session_id, created_at DESC);
)sql";

constexpr std::string_view kChannelReplyItemsDdl = R"sql(
CREATE TABLE IF NOT EXISTS channel_reply_items (
    id TEXT PRIMARY KEY,
    session_id TEXT NOT NULL,
    reply_key TEXT NOT NULL,
    text TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'pending',
    synced_at INTEGER,
    attempt_count INTEGER NOT NULL DEFAULT 1,
    next_action TEXT,
    provider_receipt TEXT,
    error_code TEXT,
    error_detail TEXT,
    last_audit_id TEXT,
    last_run_id TEXT,
    last_attempt_at INTEGER,
    handled_at INTEGER,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    UNIQUE (session_id, reply_key),
    FOREIGN KEY (session_id) REFERENCES sessions(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_channel_reply_items_session
    ON channel_reply_items(session_id, status, updated_at DESC);
)sql";

constexpr std::string_view kChannelSyncArchivesDdl = R"sql(
CREATE TABLE IF NOT EXISTS channel_sync_archives (
    id TEXT PRIMARY KEY,
    session_id TEXT NOT NULL,
    summary TEXT NOT NULL DEFAULT '[]',
    todos TEXT NOT NULL DEFAULT '[]',
    replies TEXT NOT NULL DEFAULT '[]',
    gaps TEXT NOT NULL DEFAULT '[]',
    source TEXT,
    run_id TEXT,
    created_at INTEGER NOT NULL,
    FOREIGN KEY (session_id) REFERENCES sessions(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_channel_sync_archives_session
    ON channel_sync_archives(session_id, created_at DESC);
)sql";

constexpr std::string_view kChannelWebhookLogsDdl = R"sql(
CREATE TABLE IF NOT EXISTS channel_webhook_logs (
    id TEXT PRIMARY KEY,
    status TEXT NOT NULL,
    payload TEXT NOT NULL,
    result TEXT,
    error TEXT,
    total INTEGER NOT NULL DEFAULT 0,
    accepted INTEGER NOT NULL DEFAULT 0,
    pending INTEGER NOT NULL DEFAULT 0,
    duplicates INTEGER NOT NULL DEFAULT 0,
    errors INTEGER NOT NULL DEFAULT 0,
    created_at INTEGER NOT NULL,
    replayed_at INTEGER
);
CREATE INDEX IF NOT EXISTS idx_channel_webhook_logs_created
    ON channel_webhook_logs(created_at DESC);
)sql";

constexpr std::string_view kChannelWebhookRecoveryAuditsDdl = R"sql(
CREATE TABLE IF NOT EXISTS channel_webhook_recovery_audits (
    id TEXT PRIMARY KEY,
    session_id TEXT,
    log_id TEXT NOT NULL,
    status TEXT NOT NULL,
    counts TEXT NOT NULL DEFAULT '[]',
    pending TEXT NOT NULL DEFAULT '[]',
    next_actions TEXT NOT NULL DEFAULT '[]',
    reason TEXT,
    run_id TEXT,
    created_at INTEGER NOT NULL,
    FOREIGN KEY (session_id) REFERENCES sessions(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_channel_webhook_recovery_session
    ON channel_webhook_recovery_audits(session_id, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_channel_webhook_recovery_log
    ON channel_webhook_recovery_audits(log_id, created_at DESC);
)sql";

constexpr std::string_view kChannelConnectorSelfTestsDdl = R"sql(
CREATE TABLE IF NOT EXISTS channel_connector_self_tests (
    id TEXT PRIMARY KEY,
    connector_id TEXT NOT NULL UNIQUE,
    connector_name TEXT NOT NULL DEFAULT '',
    status TEXT NOT NULL,
    session_id TEXT,
    session_name TEXT,
    health_score INTEGER,
    health_total INTEGER,
    missing_capabilities TEXT NOT NULL DEFAULT '[]',
    message TEXT,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_channel_connector_self_tests_updated
    ON channel_connector_self_tests(updated_at DESC);
)sql";

constexpr std::array<std::string_view, 10> kChannelTableDdls = {
    kChannelPairingsDdl,
    kChannelPairingsLegacyV2Ddl,
    kChannelIngestEventsDdl,
    kChannelIngestEventsLegacyV2Ddl,
    kChannelReplyAuditsDdl,
    kChannelReplyItemsDdl,
    kChannelSyncArchivesDdl,
    kChannelWebhookLogsDdl,
    kChannelWebhookRecoveryAuditsDdl,
    kChannelConnectorSelfTestsDdl,
};

constexpr std::array<std::string_view, 6> kChannelReplyAuditsAddedColumns = {
    "ALTER TABLE channel_reply_audits ADD COLUMN attempt_count INTEGER NOT NULL DEFAULT 1",
    "ALTER TABLE channel_reply_audits ADD COLUMN next_action TEXT",
    "ALTER TABLE channel_reply_audits ADD COLUMN provider_receipt TEXT",
    "ALTER TABLE channel_reply_audits ADD COLUMN error_code TEXT",
    "ALTER TABLE channel_reply_audits ADD COLUMN error_detail TEXT",
    "ALTER TABLE channel_reply_audits ADD COLUMN reply_key TEXT",
};

constexpr std::array<std::string_view, 9> kChannelReplyItemsAddedColumns = {
    "ALTER TABLE channel_reply_items ADD COLUMN attempt_count INTEGER NOT NULL DEFAULT 1",
    "ALTER TABLE channel_reply_items ADD COLUMN next_action TEXT",
    "ALTER TABLE channel_reply_items ADD COLUMN provider_receipt TEXT",
    "ALTER TABLE channel_reply_items ADD COLUMN error_code TEXT",
    "ALTER TABLE channel_reply_items ADD COLUMN error_detail TEXT",
    "ALTER TABLE channel_reply_items ADD COLUMN last_audit_id TEXT",
    "ALTER TABLE channel_reply_items ADD COLUMN last_run_id TEXT",
    "ALTER TABLE channel_reply_items ADD COLUMN last_attempt_at INTEGER",
    "ALTER TABLE channel_reply_items ADD COLUMN handled_at INTEGER",
};

DbResult<void> create_channel_tables(DbConnection& conn) {
  return run_schema_scripts(conn, {kChannelTableDdls});
}

DbResult<void> upgrade_channel_columns(DbConnection& conn) {
  return add_missing_columns(conn, {kChannelReplyAuditsAddedColumns, kChannelReplyItemsAddedColumns});
}

}  // namespace hadrel::db
