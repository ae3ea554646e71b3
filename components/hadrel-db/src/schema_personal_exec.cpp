#include "hadrel_db/schema_personal_exec.hpp"

namespace hadrel::db {

const std::string_view kPersonalExecSchemaSql = R"SQL(
CREATE TABLE IF NOT EXISTS personal_execution_session_map (
    authority_id TEXT NOT NULL,
    target_id TEXT NOT NULL,
    tenant_id TEXT NOT NULL,
    cloud_session_id TEXT NOT NULL,
    local_session_id TEXT NOT NULL,
    active_session_id TEXT,
    created_at INTEGER NOT NULL,
    PRIMARY KEY (authority_id, target_id, cloud_session_id),
    UNIQUE (local_session_id),
    FOREIGN KEY (active_session_id) REFERENCES sessions(id) ON DELETE SET NULL
);

CREATE TABLE IF NOT EXISTS personal_execution_receipts (
    authority_id TEXT NOT NULL,
    target_id TEXT NOT NULL,
    request_id TEXT NOT NULL,
    tenant_id TEXT NOT NULL,
    authorization_revision INTEGER NOT NULL,
    local_scope_revision INTEGER NOT NULL DEFAULT 0,
    local_account_fingerprint TEXT NOT NULL DEFAULT '',
    cloud_session_id TEXT NOT NULL,
    cloud_run_id TEXT NOT NULL,
    local_session_id TEXT NOT NULL,
    local_run_id TEXT NOT NULL,
    payload_digest TEXT NOT NULL,
    input_json TEXT NOT NULL,
    acceptance TEXT NOT NULL,
    accepted_at INTEGER,
    queue_accepted_at INTEGER,
    safe_code TEXT,
    revision INTEGER NOT NULL,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    PRIMARY KEY (authority_id, target_id, request_id),
    UNIQUE (authority_id, target_id, cloud_run_id),
    UNIQUE (local_run_id)
);
CREATE INDEX IF NOT EXISTS idx_personal_execution_receipts_session
    ON personal_execution_receipts(authority_id, target_id, cloud_session_id);

CREATE TABLE IF NOT EXISTS personal_execution_event_streams (
    authority_id TEXT NOT NULL,
    target_id TEXT NOT NULL,
    request_id TEXT NOT NULL,
    tenant_id TEXT NOT NULL,
    root_native_run_id TEXT NOT NULL,
    payload_digest TEXT NOT NULL,
    source_epoch TEXT NOT NULL,
    committed_seq INTEGER NOT NULL,
    acknowledged_seq INTEGER NOT NULL,
    stored_bytes INTEGER NOT NULL,
    stored_count INTEGER NOT NULL,
    closed INTEGER NOT NULL,
    gap_reason TEXT,
    PRIMARY KEY (authority_id, target_id, request_id),
    FOREIGN KEY (authority_id, target_id, request_id)
        REFERENCES personal_execution_receipts(authority_id, target_id, request_id)
);

CREATE TABLE IF NOT EXISTS personal_execution_events (
    authority_id TEXT NOT NULL,
    target_id TEXT NOT NULL,
    request_id TEXT NOT NULL,
    seq INTEGER NOT NULL,
    event_id TEXT NOT NULL,
    event_at INTEGER NOT NULL,
    generation INTEGER,
    native_run_id TEXT NOT NULL,
    event_json TEXT NOT NULL,
    event_bytes INTEGER NOT NULL,
    PRIMARY KEY (authority_id, target_id, request_id, seq),
    UNIQUE (authority_id, target_id, request_id, event_id),
    FOREIGN KEY (authority_id, target_id, request_id)
        REFERENCES personal_execution_event_streams(authority_id, target_id, request_id)
);

CREATE TABLE IF NOT EXISTS personal_execution_event_aliases (
    authority_id TEXT NOT NULL,
    target_id TEXT NOT NULL,
    request_id TEXT NOT NULL,
    native_run_id TEXT NOT NULL,
    native_session_id TEXT NOT NULL,
    public_run_id TEXT NOT NULL,
    public_session_id TEXT NOT NULL,
    parent_native_run_id TEXT,
    parent_public_run_id TEXT,
    PRIMARY KEY (authority_id, target_id, request_id, native_run_id),
    UNIQUE (authority_id, target_id, request_id, public_run_id),
    FOREIGN KEY (authority_id, target_id, request_id)
        REFERENCES personal_execution_receipts(authority_id, target_id, request_id)
);

CREATE TABLE IF NOT EXISTS personal_execution_event_projections (
    authority_id TEXT NOT NULL,
    target_id TEXT NOT NULL,
    request_id TEXT NOT NULL,
    seq BIGINT NOT NULL,
    raw_digest TEXT NOT NULL,
    projection_json TEXT NOT NULL,
    projection_digest TEXT NOT NULL,
    aliases_json TEXT NOT NULL,
    projection_bytes BIGINT NOT NULL,
    artifact_json TEXT,
    pending_json TEXT,
    PRIMARY KEY (authority_id, target_id, request_id, seq),
    FOREIGN KEY (authority_id, target_id, request_id, seq)
        REFERENCES personal_execution_events(authority_id, target_id, request_id, seq)
);

CREATE TABLE IF NOT EXISTS personal_execution_artifact_handles (
    authority_id TEXT NOT NULL,
    target_id TEXT NOT NULL,
    request_id TEXT NOT NULL,
    tenant_id TEXT NOT NULL,
    handle TEXT NOT NULL,
    native_run_id TEXT NOT NULL,
    native_session_id TEXT NOT NULL,
    artifact_id TEXT NOT NULL,
    revision BIGINT NOT NULL,
    content_sha256 TEXT NOT NULL,
    size_bytes BIGINT NOT NULL,
    kind TEXT NOT NULL,
    snapshot_path TEXT NOT NULL,
    logical_path TEXT NOT NULL,
    PRIMARY KEY (authority_id, target_id, request_id, handle),
    UNIQUE (authority_id, target_id, request_id, artifact_id, revision),
    FOREIGN KEY (authority_id, target_id, request_id)
        REFERENCES personal_execution_receipts(authority_id, target_id, request_id)
);

CREATE TABLE IF NOT EXISTS personal_execution_cloud_streams (
    authority_id TEXT NOT NULL,
    target_id TEXT NOT NULL,
    request_id TEXT NOT NULL,
    last_seq BIGINT NOT NULL DEFAULT 0,
    last_digest TEXT,
    gap_reason TEXT,
    source_closed INTEGER NOT NULL DEFAULT 0,
    source_end_seq BIGINT,
    stored_bytes BIGINT NOT NULL DEFAULT 0,
    stored_count BIGINT NOT NULL DEFAULT 0,
    PRIMARY KEY (authority_id, target_id, request_id)
);

CREATE TABLE IF NOT EXISTS personal_execution_cloud_events (
    authority_id TEXT NOT NULL,
    target_id TEXT NOT NULL,
    request_id TEXT NOT NULL,
    seq BIGINT NOT NULL,
    event_id TEXT NOT NULL,
    event_digest TEXT NOT NULL,
    event_at BIGINT NOT NULL,
    generation BIGINT,
    projected_json TEXT,
    omission_reason TEXT,
    artifact_json TEXT,
    pending_json TEXT,
    metadata_only INTEGER NOT NULL DEFAULT 0,
    wire_bytes BIGINT NOT NULL,
    PRIMARY KEY (authority_id, target_id, request_id, seq),
    UNIQUE (authority_id, target_id, request_id, event_id)
);

CREATE TABLE IF NOT EXISTS personal_execution_cloud_aliases (
    authority_id TEXT NOT NULL,
    target_id TEXT NOT NULL,
    request_id TEXT NOT NULL,
    public_run_id TEXT NOT NULL,
    public_session_id TEXT NOT NULL,
    parent_public_run_id TEXT,
    PRIMARY KEY (authority_id, target_id, request_id, public_run_id),
    UNIQUE (public_run_id)
);

CREATE TABLE IF NOT EXISTS personal_execution_cloud_artifacts (
    authority_id TEXT NOT NULL,
    target_id TEXT NOT NULL,
    request_id TEXT NOT NULL,
    artifact_handle TEXT NOT NULL,
    revision BIGINT NOT NULL,
    source_seq BIGINT NOT NULL,
    authorization_revision BIGINT NOT NULL,
    payload_digest TEXT NOT NULL,
    file_scope_revision BIGINT NOT NULL,
    native_receipt_revision BIGINT NOT NULL,
    public_run_id TEXT NOT NULL,
    public_session_id TEXT NOT NULL,
    content_sha256 TEXT NOT NULL,
    size_bytes BIGINT NOT NULL,
    kind TEXT NOT NULL,
    display_name TEXT NOT NULL,
    snapshot_relative_path TEXT NOT NULL,
    published_at BIGINT NOT NULL,
    PRIMARY KEY (authority_id, target_id, request_id, artifact_handle, revision),
    UNIQUE (artifact_handle, revision),
    FOREIGN KEY (authority_id, target_id, request_id, source_seq)
        REFERENCES personal_execution_cloud_events(authority_id, target_id, request_id, seq)
);
CREATE INDEX IF NOT EXISTS idx_personal_cloud_artifact_session
    ON personal_execution_cloud_artifacts(public_session_id, published_at, artifact_handle, revision);

CREATE TABLE IF NOT EXISTS personal_execution_controls (
    authority_id TEXT NOT NULL,
    target_id TEXT NOT NULL,
    request_id TEXT NOT NULL,
    control_id TEXT NOT NULL,
    tenant_id TEXT NOT NULL,
    authorization_revision BIGINT NOT NULL,
    local_scope_revision BIGINT NOT NULL,
    local_account_fingerprint TEXT NOT NULL,
    payload_digest TEXT NOT NULL,
    control_digest TEXT NOT NULL,
    action_json TEXT NOT NULL,
    native_run_id TEXT NOT NULL,
    native_session_id TEXT NOT NULL,
    expected_generation BIGINT NOT NULL,
    pending_json TEXT,
    pending_digest TEXT,
    state TEXT NOT NULL,
    revision BIGINT NOT NULL,
    created_at BIGINT NOT NULL,
    updated_at BIGINT NOT NULL,
    PRIMARY KEY (authority_id, target_id, request_id, control_id),
    FOREIGN KEY (authority_id, target_id, request_id)
        REFERENCES personal_execution_receipts(authority_id, target_id, request_id)
);

CREATE TABLE IF NOT EXISTS personal_execution_outbox (
    authority_id TEXT NOT NULL,
    target_id TEXT NOT NULL,
    request_id TEXT NOT NULL,
    cloud_session_id TEXT NOT NULL,
    active_session_id TEXT,
    cloud_run_id TEXT NOT NULL,
    payload_digest TEXT NOT NULL,
    request_json TEXT NOT NULL,
    accepted_at INTEGER NOT NULL,
    policy_revision INTEGER NOT NULL,
    revision INTEGER NOT NULL,
    delivery_state TEXT NOT NULL,
    dispatch_epoch TEXT,
    delivery_reason TEXT,
    receipt_json TEXT,
    last_known_at INTEGER,
    PRIMARY KEY (authority_id, target_id, request_id),
    UNIQUE (cloud_run_id),
    FOREIGN KEY (active_session_id) REFERENCES sessions(id) ON DELETE SET NULL
);
CREATE INDEX IF NOT EXISTS idx_personal_execution_outbox_session
    ON personal_execution_outbox(cloud_session_id);

CREATE TABLE IF NOT EXISTS personal_execution_cloud_controls (
    authority_id TEXT NOT NULL,
    target_id TEXT NOT NULL,
    request_id TEXT NOT NULL,
    control_id TEXT NOT NULL,
    control_digest TEXT NOT NULL,
    control_json TEXT NOT NULL,
    accepted_at BIGINT NOT NULL,
    revision BIGINT NOT NULL,
    delivery_state TEXT NOT NULL,
    connection_epoch TEXT,
    last_known_at BIGINT,
    result_json TEXT,
    PRIMARY KEY (authority_id, target_id, request_id, control_id),
    FOREIGN KEY (authority_id, target_id, request_id)
        REFERENCES personal_execution_outbox(authority_id, target_id, request_id)
);
CREATE INDEX IF NOT EXISTS idx_personal_cloud_controls_dispatch
    ON personal_execution_cloud_controls(delivery_state, accepted_at, control_id);

CREATE TABLE IF NOT EXISTS personal_execution_cloud_artifact_metadata_cursors (
    authority_id TEXT NOT NULL,
    target_id TEXT NOT NULL,
    request_id TEXT NOT NULL,
    last_scanned_seq BIGINT NOT NULL DEFAULT 0,
    source_closed INTEGER NOT NULL DEFAULT 0,
    source_end_seq BIGINT,
    gap_reason TEXT,
    PRIMARY KEY (authority_id, target_id, request_id),
    FOREIGN KEY (authority_id, target_id, request_id)
        REFERENCES personal_execution_outbox(authority_id, target_id, request_id)
);
)SQL";

const std::array<std::string_view, 10> kPersonalExecAddedColumns = {
    "ALTER TABLE personal_execution_receipts ADD COLUMN local_scope_revision INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE personal_execution_receipts ADD COLUMN local_account_fingerprint TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE personal_execution_event_projections ADD COLUMN artifact_json TEXT",
    "ALTER TABLE personal_execution_event_projections ADD COLUMN pending_json TEXT",
    "ALTER TABLE personal_execution_cloud_streams ADD COLUMN source_end_seq BIGINT",
    "ALTER TABLE personal_execution_cloud_events ADD COLUMN artifact_json TEXT",
    "ALTER TABLE personal_execution_cloud_events ADD COLUMN pending_json TEXT",
    "ALTER TABLE personal_execution_cloud_events ADD COLUMN metadata_only INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE personal_execution_outbox ADD COLUMN dispatch_epoch TEXT",
    "ALTER TABLE personal_execution_outbox ADD COLUMN delivery_reason TEXT",
};

}  // namespace hadrel::db
