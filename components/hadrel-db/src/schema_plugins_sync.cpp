#include <hadrel_db/schema_plugins_sync.hpp>

#include <string>

#include <hadrel_db/schema_column_upgrade.hpp>

namespace hadrel::db {

constexpr std::string_view kPluginSourcesDdl = R"sql(
CREATE TABLE IF NOT EXISTS plugin_sources (
    source_id TEXT PRIMARY KEY,
    scope TEXT NOT NULL,
    source_kind TEXT NOT NULL,
    locator TEXT NOT NULL,
    marketplace_name TEXT,
    trust_class TEXT NOT NULL,
    refresh_summary_json TEXT,
    state TEXT NOT NULL DEFAULT 'active',
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    removed_at INTEGER,
    UNIQUE (scope, source_kind, locator)
);
CREATE INDEX IF NOT EXISTS idx_plugin_sources_scope
    ON plugin_sources(scope, state, updated_at DESC);
)sql";

constexpr std::string_view kPluginInstallationsDdl = R"sql(
CREATE TABLE IF NOT EXISTS plugin_installations (
    installation_id TEXT PRIMARY KEY,
    source_id TEXT NOT NULL,
    name TEXT NOT NULL,
    scope TEXT NOT NULL,
    active_revision_id TEXT,
    desired_state TEXT NOT NULL CHECK (desired_state IN ('enabled', 'disabled', 'removed')),
    config_json TEXT NOT NULL DEFAULT '{}',
    generation INTEGER NOT NULL DEFAULT 0 CHECK (generation >= 0),
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    UNIQUE (source_id, name),
    FOREIGN KEY (source_id) REFERENCES plugin_sources(source_id) ON DELETE RESTRICT
);
CREATE INDEX IF NOT EXISTS idx_plugin_installations_scope
    ON plugin_installations(scope, updated_at DESC);
)sql";

constexpr std::string_view kPluginRevisionsDdl = R"sql(
CREATE TABLE IF NOT EXISTS plugin_revisions (
    revision_id TEXT NOT NULL,
    installation_id TEXT NOT NULL,
    digest TEXT NOT NULL,
    display_version TEXT,
    source_commit TEXT,
    package_root TEXT NOT NULL,
    descriptor_json TEXT NOT NULL,
    capability_profile TEXT NOT NULL,
    created_at INTEGER NOT NULL,
    PRIMARY KEY (installation_id, revision_id),
    UNIQUE (installation_id, digest),
    FOREIGN KEY (installation_id) REFERENCES plugin_installations(installation_id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_plugin_revisions_installation
    ON plugin_revisions(installation_id, created_at DESC);
)sql";

constexpr std::string_view kPluginActivationsDdl = R"sql(
CREATE TABLE IF NOT EXISTS plugin_activations (
    installation_id TEXT NOT NULL,
    workspace_id TEXT NOT NULL CHECK (length(workspace_id) > 0),
    revision_id TEXT NOT NULL,
    enabled INTEGER NOT NULL DEFAULT 1 CHECK (enabled IN (0, 1)),
    selected_components_json TEXT NOT NULL DEFAULT '[]',
    grant_summary_json TEXT NOT NULL DEFAULT '{}',
    config_json TEXT NOT NULL DEFAULT '{}',
    generation INTEGER NOT NULL DEFAULT 0 CHECK (generation >= 0),
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    PRIMARY KEY (installation_id, workspace_id),
    FOREIGN KEY (installation_id) REFERENCES plugin_installations(installation_id) ON DELETE CASCADE,
    FOREIGN KEY (installation_id, revision_id)
        REFERENCES plugin_revisions(installation_id, revision_id) ON DELETE RESTRICT
);
CREATE INDEX IF NOT EXISTS idx_plugin_activations_workspace
    ON plugin_activations(workspace_id, updated_at DESC);
)sql";

constexpr std::string_view kPluginOperationsDdl = R"sql(
CREATE TABLE IF NOT EXISTS plugin_operations (
    operation_id TEXT PRIMARY KEY,
    idempotency_key TEXT NOT NULL UNIQUE,
    installation_id TEXT,
    kind TEXT NOT NULL,
    target_revision_id TEXT,
    state TEXT NOT NULL CHECK (state IN ('resolving', 'materializing', 'validating', 'prepared',
                                         'activating', 'succeeded', 'failed', 'cancelled')),
    payload_json TEXT NOT NULL DEFAULT '{}',
    error_code TEXT,
    error_message_redacted TEXT,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    finished_at INTEGER,
    FOREIGN KEY (installation_id) REFERENCES plugin_installations(installation_id) ON DELETE SET NULL
);
CREATE INDEX IF NOT EXISTS idx_plugin_operations_installation
    ON plugin_operations(installation_id, updated_at DESC);
CREATE INDEX IF NOT EXISTS idx_plugin_operations_state
    ON plugin_operations(state, updated_at);
)sql";

constexpr std::string_view kSyncOutboxDdl = R"sql(
CREATE TABLE IF NOT EXISTS sync_outbox (
    seq INTEGER PRIMARY KEY AUTOINCREMENT,
    entity_type TEXT NOT NULL,
    entity_id TEXT NOT NULL,
    op TEXT NOT NULL,
    dirty INTEGER NOT NULL DEFAULT 1,
    created_at INTEGER NOT NULL,
    synced_at INTEGER
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_outbox_pending_entity
    ON sync_outbox(entity_type, entity_id) WHERE dirty = 1;
CREATE INDEX IF NOT EXISTS idx_sync_outbox_pending
    ON sync_outbox(dirty, seq);
)sql";

constexpr std::string_view kKbStoreBlobsDdl = R"sql(
CREATE TABLE IF NOT EXISTS kb_store_blobs (
    content_path TEXT PRIMARY KEY,
    store_root TEXT NOT NULL,
    hash TEXT NOT NULL,
    pending_delete INTEGER NOT NULL DEFAULT 0
);
)sql";

constexpr std::string_view kSyncBlobsDdl = R"sql(
CREATE TABLE IF NOT EXISTS sync_blobs (
    hash TEXT PRIMARY KEY,
    size INTEGER NOT NULL,
    local_path TEXT NOT NULL,
    uploaded_at INTEGER
);
)sql";

constexpr std::string_view kSyncBlobPartsDdl = R"sql(
CREATE TABLE IF NOT EXISTS sync_blob_parts (
    hash TEXT NOT NULL,
    part_number INTEGER NOT NULL,
    etag TEXT NOT NULL,
    PRIMARY KEY (hash, part_number)
);
)sql";

constexpr std::string_view kCloudUploadsDdl = R"sql(
CREATE TABLE IF NOT EXISTS cloud_uploads (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    local_path TEXT NOT NULL,
    hash TEXT,
    size INTEGER NOT NULL DEFAULT 0,
    workbench_mode TEXT,
    created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_cloud_uploads_created
    ON cloud_uploads(created_at DESC);
)sql";

constexpr std::string_view kKbNodesDdl = R"sql(
CREATE TABLE IF NOT EXISTS kb_nodes (
    id TEXT PRIMARY KEY,
    parent_id TEXT,
    kind TEXT NOT NULL,
    name TEXT NOT NULL,
    rel_path TEXT NOT NULL,
    mode TEXT,
    source_path TEXT,
    content_path TEXT,
    hash TEXT,
    size INTEGER,
    mtime INTEGER,
    status TEXT NOT NULL DEFAULT 'pending',
    present INTEGER NOT NULL DEFAULT 1,
    workbench_mode TEXT,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_kb_nodes_parent
    ON kb_nodes(parent_id);
CREATE UNIQUE INDEX IF NOT EXISTS idx_kb_nodes_relpath
    ON kb_nodes(rel_path);
)sql";

constexpr std::array<std::string_view, 5> kPluginTableDdls = {
    kPluginSourcesDdl,
    kPluginInstallationsDdl,
    kPluginRevisionsDdl,
    kPluginActivationsDdl,
    kPluginOperationsDdl,
};

constexpr std::array<std::string_view, 6> kSyncKnowledgeTableDdls = {
    kSyncOutboxDdl,
    kKbStoreBlobsDdl,
    kSyncBlobsDdl,
    kSyncBlobPartsDdl,
    kCloudUploadsDdl,
    kKbNodesDdl,
};

DbResult<void> create_plugins_sync_tables(DbConnection& conn) {
  return run_schema_scripts(conn, {kPluginTableDdls, kSyncKnowledgeTableDdls});
}

}  // namespace hadrel::db
