#include <hadrel_db/schema_sessions.hpp>

#include <span>
#include <string>

#include <hadrel_db/schema_column_upgrade.hpp>

namespace hadrel::db {

constexpr std::string_view kWorkHandoffsDdl = R"sql(CREATE TABLE IF NOT EXISTS work_handoffs (
    operation_id TEXT PRIMARY KEY,
    receipt_json TEXT NOT NULL,
    created_at INTEGER NOT NULL
);
)sql";

constexpr std::string_view kSessionsDdl = R"sql(CREATE TABLE IF NOT EXISTS sessions (
    id TEXT PRIMARY KEY,
    title TEXT NOT NULL,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    pinned INTEGER NOT NULL DEFAULT 0,
    archived INTEGER NOT NULL DEFAULT 0,
    group_color TEXT,
    group_name TEXT,
    channel_kind TEXT,
    channel_name TEXT,
    channel_connector_id TEXT,
    channel_account_id TEXT,
    channel_external_id TEXT,
    channel_admission_policy TEXT,
    channel_reply_policy TEXT,
    work_dir TEXT,
    auto_title_status TEXT NOT NULL DEFAULT 'legacy',
    title_locked INTEGER NOT NULL DEFAULT 0,
    interaction_mode TEXT NOT NULL DEFAULT 'work'
);
CREATE INDEX IF NOT EXISTS idx_sessions_updated
    ON sessions(updated_at DESC);
)sql";

constexpr std::string_view kSessionExecutionTargetsDdl = R"sql(CREATE TABLE IF NOT EXISTS session_execution_targets (
    session_id TEXT PRIMARY KEY,
    target_id TEXT NOT NULL,
    bound_at INTEGER NOT NULL,
    FOREIGN KEY (session_id) REFERENCES sessions(id) ON DELETE CASCADE
);
)sql";

constexpr std::string_view kSessionGroupPrefsDdl = R"sql(CREATE TABLE IF NOT EXISTS session_group_prefs (
    name TEXT PRIMARY KEY,
    color TEXT,
    sort_order INTEGER NOT NULL DEFAULT 0,
    updated_at INTEGER NOT NULL
);
)sql";

constexpr std::string_view kConversationMemoryDdl = R"sql(CREATE TABLE IF NOT EXISTS conversation_memory (
    session_id TEXT PRIMARY KEY,
    summary TEXT NOT NULL,
    covered_through_message_id TEXT,
    updated_at INTEGER NOT NULL,
    FOREIGN KEY (session_id) REFERENCES sessions(id) ON DELETE CASCADE
);
)sql";

constexpr std::string_view kConversationSendReceiptsDdl = R"sql(CREATE TABLE IF NOT EXISTS conversation_send_receipts (
    operation_id TEXT PRIMARY KEY,
    session_id TEXT NOT NULL,
    message_id TEXT NOT NULL,
    FOREIGN KEY (session_id) REFERENCES sessions(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_conversation_send_receipts_session
    ON conversation_send_receipts(session_id);
)sql";

constexpr std::string_view kMessagesDdl = R"sql(CREATE TABLE IF NOT EXISTS messages (
    id TEXT PRIMARY KEY,
    session_id TEXT NOT NULL,
    role TEXT NOT NULL,
    content TEXT NOT NULL,
    run_id TEXT,
    tool_calls TEXT,
    tool_call_id TEXT,
    thinking TEXT,
    provider_data TEXT,
    tool_is_error INTEGER,
    attachments TEXT,
    run_hints TEXT,
    source TEXT,
    source_queue_id TEXT,
    created_at INTEGER NOT NULL,
    FOREIGN KEY (session_id) REFERENCES sessions(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_messages_session
    ON messages(session_id, created_at);
)sql";

constexpr std::string_view kSessionTodosDdl = R"sql(CREATE TABLE IF NOT EXISTS session_todos (
    session_id TEXT PRIMARY KEY,
    todos_json TEXT NOT NULL DEFAULT '[]',
    updated_at INTEGER NOT NULL,
    FOREIGN KEY (session_id) REFERENCES sessions(id) ON DELETE CASCADE
);
)sql";

constexpr std::string_view kSessionContextUsageDdl = R"sql(CREATE TABLE IF NOT EXISTS session_context_usage (
    session_id TEXT PRIMARY KEY,
    run_id TEXT,
    snapshot_json TEXT NOT NULL,
    updated_at INTEGER NOT NULL,
    FOREIGN KEY (session_id) REFERENCES sessions(id) ON DELETE CASCADE
);
)sql";

constexpr std::string_view kSessionBranchStateDdl = R"sql(CREATE TABLE IF NOT EXISTS session_branch_state (
    session_id TEXT PRIMARY KEY,
    leaf_message_id TEXT,
    updated_at INTEGER NOT NULL,
    FOREIGN KEY (session_id) REFERENCES sessions(id) ON DELETE CASCADE
);
)sql";

constexpr std::string_view kMessageParentsDdl = R"sql(CREATE TABLE IF NOT EXISTS message_parents (
    message_id TEXT PRIMARY KEY,
    session_id TEXT NOT NULL,
    parent_id TEXT,
    FOREIGN KEY (session_id) REFERENCES sessions(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_message_parents_session
    ON message_parents(session_id);
)sql";

constexpr std::string_view kTaskEvidenceSnapshotsDdl = R"sql(CREATE TABLE IF NOT EXISTS task_evidence_snapshots (
    session_id TEXT PRIMARY KEY,
    updated_at INTEGER NOT NULL,
    snapshot_json TEXT NOT NULL,
    FOREIGN KEY (session_id) REFERENCES sessions(id) ON DELETE CASCADE
);
)sql";

constexpr std::string_view kArtifactsDdl = R"sql(CREATE TABLE IF NOT EXISTS artifacts (
    id TEXT PRIMARY KEY,
    session_id TEXT NOT NULL,
    run_id TEXT,
    kind TEXT NOT NULL,
    title TEXT NOT NULL,
    path TEXT NOT NULL,
    logical_path TEXT,
    latest_version_id TEXT,
    revision INTEGER NOT NULL DEFAULT 0,
    content_sha256 TEXT,
    size_bytes INTEGER,
    artifact_purpose TEXT,
    created_at INTEGER NOT NULL,
    UNIQUE (session_id, path),
    FOREIGN KEY (session_id) REFERENCES sessions(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_artifacts_session
    ON artifacts(session_id, created_at);
)sql";

constexpr std::string_view kArtifactVersionsDdl = R"sql(CREATE TABLE IF NOT EXISTS artifact_versions (
    id TEXT PRIMARY KEY,
    artifact_id TEXT NOT NULL,
    session_id TEXT NOT NULL,
    run_id TEXT,
    revision INTEGER NOT NULL,
    logical_path TEXT NOT NULL,
    snapshot_path TEXT NOT NULL,
    content_sha256 TEXT NOT NULL,
    size_bytes INTEGER NOT NULL,
    kind TEXT NOT NULL,
    title TEXT NOT NULL,
    created_at INTEGER NOT NULL,
    UNIQUE (artifact_id, revision),
    FOREIGN KEY (artifact_id) REFERENCES artifacts(id) ON DELETE CASCADE,
    FOREIGN KEY (session_id) REFERENCES sessions(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_artifact_versions_artifact
    ON artifact_versions(artifact_id, revision DESC);
CREATE INDEX IF NOT EXISTS idx_artifact_versions_session
    ON artifact_versions(session_id, created_at DESC);
)sql";

constexpr std::string_view kSessionPlansDdl = R"sql(CREATE TABLE IF NOT EXISTS session_plans (
    session_id TEXT NOT NULL,
    run_id TEXT NOT NULL,
    summary TEXT,
    steps_json TEXT NOT NULL,
    approved INTEGER NOT NULL DEFAULT 0,
    created_at INTEGER NOT NULL,
    PRIMARY KEY (session_id, run_id),
    FOREIGN KEY (session_id) REFERENCES sessions(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_session_plans_session
    ON session_plans(session_id, approved, created_at DESC);
)sql";

constexpr std::string_view kSessionArtifactsDdl = R"sql(CREATE TABLE IF NOT EXISTS session_artifacts (
    session_id TEXT NOT NULL,
    path_normalized TEXT NOT NULL,
    created_by_run TEXT,
    created_at INTEGER NOT NULL,
    PRIMARY KEY (session_id, path_normalized),
    FOREIGN KEY (session_id) REFERENCES sessions(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_session_artifacts_session
    ON session_artifacts(session_id);
)sql";

constexpr std::array<std::string_view, 16> kSessionTableDdls = {
    kWorkHandoffsDdl, kSessionsDdl, kSessionExecutionTargetsDdl, kSessionGroupPrefsDdl,
    kConversationMemoryDdl, kConversationSendReceiptsDdl, kMessagesDdl, kSessionTodosDdl,
    kSessionContextUsageDdl, kSessionBranchStateDdl, kMessageParentsDdl,
    kTaskEvidenceSnapshotsDdl, kArtifactsDdl, kArtifactVersionsDdl, kSessionPlansDdl,
    kSessionArtifactsDdl,
};

constexpr std::array<std::string_view, 6> kMessagesAddedColumns = {
    "ALTER TABLE messages ADD COLUMN run_id TEXT",
    "ALTER TABLE messages ADD COLUMN thinking TEXT",
    "ALTER TABLE messages ADD COLUMN provider_data TEXT",
    "ALTER TABLE messages ADD COLUMN tool_is_error INTEGER",
    "ALTER TABLE messages ADD COLUMN attachments TEXT",
    "ALTER TABLE messages ADD COLUMN run_hints TEXT",
};

constexpr std::array<std::string_view, 15> kSessionsAddedColumns = {
    "ALTER TABLE sessions ADD COLUMN pinned INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE sessions ADD COLUMN archived INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE sessions ADD COLUMN group_color TEXT",
    "ALTER TABLE sessions ADD COLUMN group_name TEXT",
    "ALTER TABLE sessions ADD COLUMN channel_kind TEXT",
    "ALTER TABLE sessions ADD COLUMN channel_name TEXT",
    "ALTER TABLE sessions ADD COLUMN channel_connector_id TEXT",
    "ALTER TABLE sessions ADD COLUMN channel_account_id TEXT",
    "ALTER TABLE sessions ADD COLUMN channel_external_id TEXT",
    "ALTER TABLE sessions ADD COLUMN channel_admission_policy TEXT",
    "ALTER TABLE sessions ADD COLUMN channel_reply_policy TEXT",
    "ALTER TABLE sessions ADD COLUMN work_dir TEXT",
    "ALTER TABLE sessions ADD COLUMN auto_title_status TEXT NOT NULL DEFAULT 'legacy'",
    "ALTER TABLE sessions ADD COLUMN title_locked INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE sessions ADD COLUMN interaction_mode TEXT NOT NULL DEFAULT 'work'",
};

constexpr std::array<std::string_view, 7> kArtifactsAddedColumns = {
    "ALTER TABLE artifacts ADD COLUMN run_id TEXT",
    "ALTER TABLE artifacts ADD COLUMN logical_path TEXT",
    "ALTER TABLE artifacts ADD COLUMN latest_version_id TEXT",
    "ALTER TABLE artifacts ADD COLUMN revision INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE artifacts ADD COLUMN content_sha256 TEXT",
    "ALTER TABLE artifacts ADD COLUMN size_bytes INTEGER",
    "ALTER TABLE artifacts ADD COLUMN artifact_purpose TEXT",
};

constexpr std::array<std::string_view, 3> kSessionsLateAddedColumns = {
    "ALTER TABLE sessions ADD COLUMN kb_ingest_cursor TEXT",
    "ALTER TABLE sessions ADD COLUMN checkpoint_cursor TEXT",
    "ALTER TABLE sessions ADD COLUMN goal TEXT",
};

constexpr std::array<std::string_view, 2> kMessagesLateAddedColumns = {
    "ALTER TABLE messages ADD COLUMN source TEXT",
    "ALTER TABLE messages ADD COLUMN source_queue_id TEXT",
};

constexpr std::string_view kIdxMessagesRunSql =
    "CREATE INDEX IF NOT EXISTS idx_messages_run ON messages(run_id)";
constexpr std::string_view kIdxMessagesSourceQueueSql =
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_messages_source_queue ON messages(source_queue_id)";
constexpr std::string_view kIdxSessionsArchivedUpdatedSql =
    "CREATE INDEX IF NOT EXISTS idx_sessions_archived_updated ON sessions(archived, updated_at DESC)";
constexpr std::string_view kIdxArtifactsLogicalPathSql =
    "CREATE INDEX IF NOT EXISTS idx_artifacts_logical_path ON artifacts(session_id, logical_path)";

constexpr std::array<std::string_view, 4> kSessionDeferredIndexes = {
    kIdxMessagesRunSql,
    kIdxMessagesSourceQueueSql,
    kIdxSessionsArchivedUpdatedSql,
    kIdxArtifactsLogicalPathSql,
};

DbResult<void> create_sessions_tables(DbConnection& conn) {
  return run_schema_scripts(conn, {kSessionTableDdls});
}

DbResult<void> upgrade_sessions_columns(DbConnection& conn) {
  return add_missing_columns(conn, {kMessagesAddedColumns, kSessionsAddedColumns, kArtifactsAddedColumns,
                                   kSessionsLateAddedColumns, kMessagesLateAddedColumns});
}

DbResult<void> create_sessions_indexes(DbConnection& conn) {
  return execute_schema_statements(conn, kSessionDeferredIndexes);
}

}  // namespace hadrel::db
