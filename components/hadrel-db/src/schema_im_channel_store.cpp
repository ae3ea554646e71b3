#include <hadrel_db/schema_im_channel_store.hpp>

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

#include <hadrel_db/schema_objects.hpp>
#include <hadrel_db/schema_column_upgrade.hpp>

namespace hadrel::db {

constexpr std::string_view kImChannelStoreSql = R"sql(
CREATE TABLE IF NOT EXISTS channel_accounts (
    id TEXT PRIMARY KEY,
    connector_id TEXT NOT NULL,
    platform_account_id TEXT NOT NULL,
    domain TEXT NOT NULL DEFAULT '',
    display_name TEXT NOT NULL DEFAULT '',
    secret_ref TEXT,
    enabled INTEGER NOT NULL DEFAULT 0,
    rollout_mode TEXT NOT NULL DEFAULT 'legacy',
    status TEXT NOT NULL DEFAULT 'needsRebind',
    config_json TEXT NOT NULL DEFAULT '{}',
    last_error TEXT,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    UNIQUE (connector_id, platform_account_id, domain)
);
CREATE TABLE IF NOT EXISTS im_channel_auth_operations (
    id TEXT PRIMARY KEY,
    session_id TEXT NOT NULL,
    connector_id TEXT NOT NULL,
    status TEXT NOT NULL,
    account_id TEXT,
    created_at INTEGER NOT NULL,
    expires_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_im_channel_auth_active
    ON im_channel_auth_operations(connector_id) WHERE status = 'awaitingUser';
CREATE INDEX IF NOT EXISTS idx_channel_accounts_status
    ON channel_accounts(connector_id, status, updated_at DESC);

CREATE TABLE IF NOT EXISTS channel_host_pairings (
    binding_key TEXT PRIMARY KEY,
    account_id TEXT NOT NULL REFERENCES channel_accounts(id) ON DELETE CASCADE,
    subject_type TEXT NOT NULL,
    subject_id TEXT NOT NULL,
    state TEXT NOT NULL DEFAULT 'pending',
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_channel_host_pairings_account
    ON channel_host_pairings(account_id, state, updated_at DESC);

CREATE TABLE IF NOT EXISTS channel_session_bindings (
    binding_key TEXT PRIMARY KEY,
    account_id TEXT NOT NULL REFERENCES channel_accounts(id) ON DELETE CASCADE,
    conversation_id TEXT NOT NULL,
    thread_id TEXT,
    agent_session_id TEXT NOT NULL,
    policy_snapshot_json TEXT NOT NULL,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_channel_session_bindings_agent
    ON channel_session_bindings(agent_session_id, updated_at DESC);

CREATE TABLE IF NOT EXISTS channel_ingest_dedupe_v2 (
    dedupe_key TEXT PRIMARY KEY,
    account_id TEXT NOT NULL,
    platform_message_id TEXT NOT NULL,
    created_at INTEGER NOT NULL,
    expires_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_channel_ingest_dedupe_v2_expiry
    ON channel_ingest_dedupe_v2(expires_at);

CREATE TABLE IF NOT EXISTS channel_delivery_contexts (
    channel_account_id TEXT NOT NULL REFERENCES channel_accounts(id) ON DELETE CASCADE,
    external_id TEXT NOT NULL,
    context_kind TEXT NOT NULL,
    ciphertext BLOB NOT NULL,
    nonce BLOB NOT NULL,
    key_version INTEGER NOT NULL,
    expires_at INTEGER NOT NULL,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    PRIMARY KEY (channel_account_id, external_id, context_kind)
);
CREATE INDEX IF NOT EXISTS idx_channel_delivery_contexts_expiry
    ON channel_delivery_contexts(expires_at);

CREATE TABLE IF NOT EXISTS channel_run_reply_targets (
    run_id TEXT PRIMARY KEY,
    session_id TEXT NOT NULL,
    payload_json TEXT NOT NULL,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_channel_run_reply_targets_session
    ON channel_run_reply_targets(session_id, updated_at DESC);

CREATE TABLE IF NOT EXISTS channel_shadow_events (
    account_id TEXT NOT NULL REFERENCES channel_accounts(id) ON DELETE CASCADE,
    platform_message_id TEXT NOT NULL,
    source TEXT NOT NULL,
    conversation_id TEXT NOT NULL,
    text_sha256 TEXT NOT NULL,
    observed_at INTEGER NOT NULL,
    PRIMARY KEY (account_id, platform_message_id, source)
);
CREATE INDEX IF NOT EXISTS idx_channel_shadow_events_account
    ON channel_shadow_events(account_id, observed_at DESC);

CREATE TABLE IF NOT EXISTS channel_migration_conflicts (
    conflict_key TEXT PRIMARY KEY,
    connector_id TEXT NOT NULL,
    external_account_id TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'needsRebind',
    detail_json TEXT NOT NULL,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS channel_deliveries (
    id TEXT PRIMARY KEY,
    session_id TEXT NOT NULL,
    run_id TEXT NOT NULL,
    connector_id TEXT NOT NULL,
    account_id TEXT NOT NULL,
    conversation_id TEXT NOT NULL,
    client_idempotency_key TEXT NOT NULL,
    reply_to TEXT,
    context_ref TEXT,
    context_kind TEXT NOT NULL,
    conversation_type TEXT NOT NULL,
    text TEXT NOT NULL DEFAULT '',
    status TEXT NOT NULL,
    attempt_count INTEGER NOT NULL DEFAULT 0,
    next_attempt_at INTEGER,
    lease_owner TEXT,
    lease_expires_at INTEGER,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    completed_at INTEGER,
    expires_at INTEGER,
    spool_cleaned_at INTEGER,
    UNIQUE (run_id, client_idempotency_key)
);
CREATE INDEX IF NOT EXISTS idx_channel_deliveries_due
    ON channel_deliveries(status, next_attempt_at, lease_expires_at);

CREATE TABLE IF NOT EXISTS channel_delivery_items (
    id TEXT PRIMARY KEY,
    delivery_id TEXT NOT NULL REFERENCES channel_deliveries(id) ON DELETE CASCADE,
    ordinal INTEGER NOT NULL,
    source_kind TEXT NOT NULL,
    artifact_id TEXT,
    display_name TEXT NOT NULL DEFAULT '',
    media_kind TEXT NOT NULL,
    mime_type TEXT,
    size_bytes INTEGER NOT NULL,
    sha256 TEXT NOT NULL,
    spool_rel_path TEXT NOT NULL,
    status TEXT NOT NULL,
    attempt_count INTEGER NOT NULL DEFAULT 0,
    next_attempt_at INTEGER,
    platform_message_id TEXT,
    platform_resource_id TEXT,
    error_code TEXT,
    error_detail TEXT,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    UNIQUE (delivery_id, ordinal)
);
CREATE INDEX IF NOT EXISTS idx_channel_delivery_items_delivery
    ON channel_delivery_items(delivery_id, status);
)sql";

namespace schema_im_channel_store_detail {

// Columns a pairing table of earlier versions must have for its rows to be
// carried over into `channel_host_pairings`.
constexpr std::array<std::string_view, 7> kPairingsV2Columns = {
    "binding_key", "account_id", "subject_type", "subject_id", "state", "created_at", "updated_at",
};

constexpr std::string_view kCopyPairingsV2Sql =
    "INSERT OR IGNORE INTO channel_host_pairings"
    " (binding_key, account_id, subject_type, subject_id, state, created_at, updated_at)"
    " SELECT p.binding_key, p.account_id, p.subject_type, p.subject_id, p.state, p.created_at, p.updated_at"
    " FROM channel_pairings_v2 p JOIN channel_accounts a ON a.id = p.account_id";

// Rows written before the column existed take their creation time from their
// last update. Run as one unit so that a failure cannot leave the column added
// with its rows still at 0 (a later run would skip the copy).
constexpr std::string_view kAddContextCreatedAtSql =
    "ALTER TABLE channel_delivery_contexts ADD COLUMN created_at INTEGER NOT NULL DEFAULT 0;"
    " UPDATE channel_delivery_contexts SET created_at = updated_at WHERE created_at = 0;";

DbStatus execute_step(DbConnection& conn, std::string_view sql) {
  auto done = db_execute(conn, sql);
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

bool has(const std::set<std::string>& names, std::string_view name) {
  return names.contains(std::string(name));
}

}  // namespace schema_im_channel_store_detail

DbResult<std::set<std::string>> table_column_names(DbConnection& conn, std::string_view table) {
  // Only fixed table names of this component reach here, never outside input.
  auto statement = db_prepare(conn, fmt::format("PRAGMA table_info({})", table));
  if (!statement) return std::unexpected(std::move(statement.error()));
  auto names = db_collect_name_column(*statement);
  if (!names) return std::unexpected(std::move(names.error()));
  return std::set<std::string>(std::make_move_iterator(names->begin()), std::make_move_iterator(names->end()));
}

DbStatus migrate_im_channel_schema(DbConnection& conn) {
  namespace d = schema_im_channel_store_detail;

  // Older stores are first brought to the current column names, then completed
  // by the creation script.
  auto accounts = table_column_names(conn, "channel_accounts");
  if (!accounts) return std::unexpected(std::move(accounts.error()));
  if (d::has(*accounts, "external_account_id") && !d::has(*accounts, "platform_account_id")) {
    if (auto renamed = d::execute_step(
            conn, "ALTER TABLE channel_accounts RENAME COLUMN external_account_id TO platform_account_id");
        !renamed) {
      return renamed;
    }
  }

  auto contexts = table_column_names(conn, "channel_delivery_contexts");
  if (!contexts) return std::unexpected(std::move(contexts.error()));
  if (d::has(*contexts, "account_id") && !d::has(*contexts, "channel_account_id")) {
    if (auto renamed = d::execute_step(
            conn, "ALTER TABLE channel_delivery_contexts RENAME COLUMN account_id TO channel_account_id");
        !renamed) {
      return renamed;
    }
    contexts->erase("account_id");
    contexts->insert("channel_account_id");
  }
  if (!contexts->empty()) {
    if (!d::has(*contexts, "key_version")) {
      // Contexts sealed before key versions existed used key version 1.
      if (auto added = d::execute_step(
              conn, "ALTER TABLE channel_delivery_contexts ADD COLUMN key_version INTEGER NOT NULL DEFAULT 1");
          !added) {
        return added;
      }
    }
    if (!d::has(*contexts, "created_at")) {
      if (auto added = run_schema_script(conn, d::kAddContextCreatedAtSql); !added) return added;
    }
  }

  auto catalogue = SchemaObjects::read(conn);
  if (!catalogue) return std::unexpected(std::move(catalogue.error()));
  if (!creates_nothing_new(*catalogue, kImChannelStoreSql)) {
    if (auto created = db_execute_batch(conn, kImChannelStoreSql); !created) return created;
  }

  auto deliveries = table_column_names(conn, "channel_deliveries");
  if (!deliveries) return std::unexpected(std::move(deliveries.error()));
  if (!deliveries->empty() && !d::has(*deliveries, "spool_cleaned_at")) {
    if (auto added = d::execute_step(conn, "ALTER TABLE channel_deliveries ADD COLUMN spool_cleaned_at INTEGER");
        !added) {
      return added;
    }
  }

  auto pairings_v2 = table_column_names(conn, "channel_pairings_v2");
  if (!pairings_v2) return std::unexpected(std::move(pairings_v2.error()));
  const bool complete = std::ranges::all_of(d::kPairingsV2Columns,
                                            [&](std::string_view column) { return d::has(*pairings_v2, column); });
  if (complete) return d::execute_step(conn, d::kCopyPairingsV2Sql);
  return {};
}

}  // namespace hadrel::db
