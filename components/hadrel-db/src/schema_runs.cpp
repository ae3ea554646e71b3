#include <hadrel_db/schema_runs.hpp>

#include <span>
#include <string>

#include <hadrel_db/schema_column_upgrade.hpp>

namespace hadrel::db {

constexpr std::string_view kAgentRunsDdl = R"sql(CREATE TABLE IF NOT EXISTS agent_runs (
    run_id TEXT PRIMARY KEY,
    session_id TEXT NOT NULL,
    source TEXT NOT NULL,
    source_ref TEXT,
    status TEXT NOT NULL,
    state_version INTEGER NOT NULL DEFAULT 0,
    generation INTEGER NOT NULL DEFAULT 0,
    mode TEXT NOT NULL,
    input_message_id TEXT,
    provider_id TEXT,
    model TEXT,
    capability_snapshot_json TEXT NOT NULL DEFAULT '{}',
    started_at INTEGER,
    finished_at INTEGER,
    heartbeat_at INTEGER,
    error_code TEXT,
    error_message TEXT,
    primary_cause_journal_id INTEGER,
    cancel_reason TEXT,
    leave_json TEXT,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    FOREIGN KEY (session_id) REFERENCES sessions(id) ON DELETE CASCADE,
    FOREIGN KEY (input_message_id) REFERENCES messages(id) ON DELETE SET NULL
);
CREATE INDEX IF NOT EXISTS idx_agent_runs_session_status
    ON agent_runs(session_id, status, updated_at DESC);
CREATE INDEX IF NOT EXISTS idx_agent_runs_session_started
    ON agent_runs(session_id, started_at DESC);
CREATE INDEX IF NOT EXISTS idx_agent_runs_status
    ON agent_runs(status, updated_at DESC);
)sql";

constexpr std::string_view kRunEventsDdl = R"sql(CREATE TABLE IF NOT EXISTS run_events (
    journal_id INTEGER PRIMARY KEY AUTOINCREMENT,
    run_id TEXT NOT NULL,
    session_id TEXT NOT NULL,
    event_type TEXT NOT NULL,
    state_version INTEGER NOT NULL,
    generation INTEGER NOT NULL DEFAULT 0,
    schema_version INTEGER NOT NULL,
    payload_json TEXT NOT NULL,
    created_at INTEGER NOT NULL,
    FOREIGN KEY (run_id) REFERENCES agent_runs(run_id) ON DELETE CASCADE,
    FOREIGN KEY (session_id) REFERENCES sessions(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_run_events_run
    ON run_events(run_id, journal_id);
CREATE INDEX IF NOT EXISTS idx_run_events_session
    ON run_events(session_id, journal_id);
)sql";

constexpr std::string_view kRunPlansDdl = R"sql(CREATE TABLE IF NOT EXISTS run_plans (
    plan_id TEXT PRIMARY KEY,
    run_id TEXT NOT NULL UNIQUE,
    session_id TEXT NOT NULL,
    generation INTEGER NOT NULL DEFAULT 0 CHECK (generation >= 0),
    parent_plan_id TEXT,
    version INTEGER NOT NULL CHECK (version >= 1),
    policy TEXT NOT NULL,
    depth TEXT NOT NULL,
    state TEXT NOT NULL,
    last_replan_reason TEXT,
    spec_json TEXT NOT NULL,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    FOREIGN KEY (run_id) REFERENCES agent_runs(run_id) ON DELETE CASCADE,
    FOREIGN KEY (session_id) REFERENCES sessions(id) ON DELETE CASCADE,
    FOREIGN KEY (parent_plan_id) REFERENCES run_plans(plan_id) ON DELETE SET NULL
);
CREATE INDEX IF NOT EXISTS idx_run_plans_session_updated
    ON run_plans(session_id, updated_at DESC);
)sql";

constexpr std::string_view kRunCompletionActionsDdl = R"sql(CREATE TABLE IF NOT EXISTS run_completion_actions (
    id TEXT PRIMARY KEY,
    run_id TEXT NOT NULL,
    kind TEXT NOT NULL,
    action_key TEXT NOT NULL,
    payload_json TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'pending',
    attempts INTEGER NOT NULL DEFAULT 0,
    last_error TEXT,
    processing_at INTEGER,
    completed_at INTEGER,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    UNIQUE (run_id, kind, action_key),
    FOREIGN KEY (run_id) REFERENCES agent_runs(run_id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_run_completion_actions_status
    ON run_completion_actions(status, updated_at);
CREATE INDEX IF NOT EXISTS idx_run_completion_actions_run
    ON run_completion_actions(run_id, kind);
)sql";

constexpr std::string_view kToolExecutionsDdl = R"sql(CREATE TABLE IF NOT EXISTS tool_executions (
    id TEXT PRIMARY KEY,
    run_id TEXT NOT NULL,
    session_id TEXT NOT NULL,
    generation INTEGER NOT NULL DEFAULT 0,
    assistant_message_id TEXT,
    tool_call_id TEXT NOT NULL,
    tool_name TEXT NOT NULL,
    action_sha256 TEXT NOT NULL,
    payload_json TEXT NOT NULL,
    effect_class TEXT NOT NULL
        CHECK (effect_class IN ('pure_read', 'local_idempotent', 'external_idempotent', 'irreversible', 'unknown')),
    retry_class TEXT NOT NULL
        CHECK (retry_class IN ('safe', 'reconcile_then_retry', 'never')),
    idempotency_scope TEXT NOT NULL,
    idempotency_key TEXT NOT NULL,
    initial_status TEXT NOT NULL
        CHECK (initial_status IN ('planned', 'waiting_approval', 'ready')),
    status TEXT NOT NULL
        CHECK (status IN ('planned', 'waiting_approval', 'ready', 'dispatching', 'succeeded',
                          'failed_retryable', 'failed', 'unknown', 'cancelled')),
    revision INTEGER NOT NULL DEFAULT 1,
    attempts INTEGER NOT NULL DEFAULT 0,
    lease_owner TEXT,
    lease_expires_at INTEGER,
    result_json TEXT,
    receipt_json TEXT,
    error_code TEXT,
    error_message TEXT,
    started_at INTEGER,
    completed_at INTEGER,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    UNIQUE (run_id, tool_call_id),
    UNIQUE (idempotency_scope, idempotency_key),
    FOREIGN KEY (run_id) REFERENCES agent_runs(run_id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_tool_executions_status_lease
    ON tool_executions(status, lease_expires_at, updated_at);
CREATE INDEX IF NOT EXISTS idx_tool_executions_session
    ON tool_executions(session_id, created_at);
)sql";

constexpr std::string_view kRunWaitsDdl = R"sql(CREATE TABLE IF NOT EXISTS run_waits (
    wait_id TEXT PRIMARY KEY,
    run_id TEXT NOT NULL,
    session_id TEXT NOT NULL,
    generation INTEGER NOT NULL DEFAULT 0,
    kind TEXT NOT NULL,
    tool_execution_id TEXT,
    assistant_message_id TEXT,
    tool_call_id TEXT NOT NULL,
    action_sha256 TEXT NOT NULL,
    request_json TEXT NOT NULL,
    continuation_json TEXT NOT NULL,
    response_json TEXT,
    resume_key TEXT NOT NULL UNIQUE,
    revision INTEGER NOT NULL DEFAULT 1,
    fallback_json TEXT,
    deadline_at INTEGER,
    status TEXT NOT NULL DEFAULT 'pending'
        CHECK (status IN ('pending', 'resolved', 'claimed', 'completed', 'expired', 'cancelled')),
    lease_owner TEXT,
    lease_expires_at INTEGER,
    cancel_reason_json TEXT,
    resolved_at INTEGER,
    claimed_at INTEGER,
    completed_at INTEGER,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    UNIQUE (run_id, tool_call_id),
    FOREIGN KEY (run_id) REFERENCES agent_runs(run_id) ON DELETE CASCADE,
    FOREIGN KEY (tool_execution_id) REFERENCES tool_executions(id) ON DELETE SET NULL
);
CREATE INDEX IF NOT EXISTS idx_run_waits_status_deadline
    ON run_waits(status, deadline_at, updated_at);
CREATE INDEX IF NOT EXISTS idx_run_waits_session_status
    ON run_waits(session_id, status, created_at);
CREATE INDEX IF NOT EXISTS idx_run_waits_run_generation
    ON run_waits(run_id, generation, status);
)sql";

constexpr std::string_view kComputerUseAuditDdl = R"sql(CREATE TABLE IF NOT EXISTS computer_use_audit (
    id TEXT PRIMARY KEY,
    run_id TEXT NOT NULL,
    session_id TEXT NOT NULL,
    platform TEXT NOT NULL,
    app_id TEXT,
    root_ref TEXT,
    state_id TEXT,
    action_summary_json TEXT NOT NULL,
    policy_decision TEXT NOT NULL,
    outcome TEXT NOT NULL,
    before_hash TEXT,
    after_hash TEXT,
    created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_computer_use_audit_created
    ON computer_use_audit(created_at DESC);
CREATE INDEX IF NOT EXISTS idx_computer_use_audit_session
    ON computer_use_audit(session_id, created_at DESC);
)sql";

constexpr std::string_view kRunInputQueueDdl = R"sql(CREATE TABLE IF NOT EXISTS run_input_queue (
    id TEXT PRIMARY KEY,
    session_id TEXT NOT NULL,
    run_id TEXT,
    mode TEXT NOT NULL,
    text TEXT NOT NULL,
    position INTEGER NOT NULL DEFAULT 0,
    priority INTEGER NOT NULL DEFAULT 0,
    revision INTEGER NOT NULL DEFAULT 1,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL DEFAULT 0,
    FOREIGN KEY (session_id) REFERENCES sessions(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_run_input_queue_session
    ON run_input_queue(session_id, created_at);
)sql";

constexpr std::string_view kBrowserBridgeEventsDdl = R"sql(CREATE TABLE IF NOT EXISTS browser_bridge_events (
    id TEXT PRIMARY KEY,
    target_session_id TEXT,
    kind TEXT NOT NULL,
    payload_json TEXT NOT NULL,
    created_at INTEGER NOT NULL,
    consumed_at INTEGER,
    FOREIGN KEY (target_session_id) REFERENCES sessions(id) ON DELETE SET NULL
);
CREATE INDEX IF NOT EXISTS idx_browser_bridge_events_session
    ON browser_bridge_events(target_session_id, consumed_at, created_at DESC);
)sql";

constexpr std::string_view kAgentTasksDdl = R"sql(CREATE TABLE IF NOT EXISTS agent_tasks (
    session_id TEXT NOT NULL,
    id TEXT NOT NULL,
    parent_id TEXT,
    status TEXT NOT NULL DEFAULT 'open',
    summary TEXT NOT NULL,
    owner TEXT,
    created_at INTEGER NOT NULL,
    last_event_at INTEGER NOT NULL,
    ended_at INTEGER,
    cleanup_after INTEGER,
    PRIMARY KEY (session_id, id),
    FOREIGN KEY (session_id) REFERENCES sessions(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_agent_tasks_session
    ON agent_tasks(session_id, status);
)sql";

constexpr std::string_view kAgentTaskEventsDdl = R"sql(CREATE TABLE IF NOT EXISTS agent_task_events (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    session_id TEXT NOT NULL,
    task_id TEXT NOT NULL,
    at INTEGER NOT NULL,
    kind TEXT NOT NULL,
    summary TEXT,
    FOREIGN KEY (session_id) REFERENCES sessions(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_agent_task_events_task
    ON agent_task_events(session_id, task_id, at);
)sql";

constexpr std::string_view kSubagentRunsDdl = R"sql(CREATE TABLE IF NOT EXISTS subagent_runs (
    id TEXT PRIMARY KEY,
    parent_run_id TEXT NOT NULL,
    root_run_id TEXT,
    depth INTEGER NOT NULL DEFAULT 1,
    session_id TEXT NOT NULL,
    agent_type TEXT NOT NULL,
    status TEXT NOT NULL,
    task TEXT NOT NULL,
    display_name TEXT,
    work_dir TEXT,
    delivery_key TEXT,
    report_preview TEXT,
    bound_task_id TEXT,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    finished_at INTEGER,
    error TEXT,
    FOREIGN KEY (session_id) REFERENCES sessions(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_subagent_runs_session
    ON subagent_runs(session_id, status);
CREATE INDEX IF NOT EXISTS idx_subagent_runs_parent
    ON subagent_runs(parent_run_id);
)sql";

constexpr std::string_view kSubagentEventsDdl = R"sql(CREATE TABLE IF NOT EXISTS subagent_events (
    seq INTEGER PRIMARY KEY AUTOINCREMENT,
    sub_run_id TEXT NOT NULL,
    session_id TEXT NOT NULL,
    kind TEXT NOT NULL,
    summary TEXT NOT NULL,
    tool_name TEXT,
    call_id TEXT,
    is_error INTEGER,
    status_code TEXT,
    created_at INTEGER NOT NULL,
    FOREIGN KEY (sub_run_id) REFERENCES subagent_runs(id) ON DELETE CASCADE,
    FOREIGN KEY (session_id) REFERENCES sessions(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_subagent_events_run
    ON subagent_events(sub_run_id, seq);
)sql";

constexpr std::string_view kRunFeedbackDdl = R"sql(CREATE TABLE IF NOT EXISTS run_feedback (
    run_id TEXT PRIMARY KEY,
    session_id TEXT NOT NULL,
    message_id TEXT,
    positive INTEGER NOT NULL,
    reason_ids_json TEXT NOT NULL DEFAULT '[]',
    comment TEXT,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    FOREIGN KEY (session_id) REFERENCES sessions(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_run_feedback_session
    ON run_feedback(session_id, updated_at DESC);
)sql";

constexpr std::array<std::string_view, 14> kRunTableDdls = {
    kAgentRunsDdl, kRunEventsDdl, kRunPlansDdl, kRunCompletionActionsDdl, kToolExecutionsDdl,
    kRunWaitsDdl, kComputerUseAuditDdl, kRunInputQueueDdl, kBrowserBridgeEventsDdl,
    kAgentTasksDdl, kAgentTaskEventsDdl, kSubagentRunsDdl, kSubagentEventsDdl, kRunFeedbackDdl,
};

// The table alone, for the rebuild: the same text that opens kRunWaitsDdl.
constexpr std::string_view kRunWaitsTableSql = kRunWaitsDdl.substr(0, kRunWaitsDdl.find("\n);\n") + 3);

constexpr std::array<std::string_view, 3> kRunWaitsIndexStatements = {
    "CREATE INDEX idx_run_waits_status_deadline ON run_waits(status, deadline_at, updated_at)",
    "CREATE INDEX idx_run_waits_session_status ON run_waits(session_id, status, created_at)",
    "CREATE INDEX idx_run_waits_run_generation ON run_waits(run_id, generation, status)",
};

constexpr std::array<std::string_view, 4> kSubagentRunsAddedColumns = {
    "ALTER TABLE subagent_runs ADD COLUMN root_run_id TEXT",
    "ALTER TABLE subagent_runs ADD COLUMN depth INTEGER NOT NULL DEFAULT 1",
    "ALTER TABLE subagent_runs ADD COLUMN display_name TEXT",
    "ALTER TABLE subagent_runs ADD COLUMN report_text TEXT",
};

constexpr std::array<std::string_view, 1> kSubagentEventsAddedColumns = {
    "ALTER TABLE subagent_events ADD COLUMN status_code TEXT",
};

constexpr std::array<std::string_view, 1> kRunEventsAddedColumns = {
    "ALTER TABLE run_events ADD COLUMN generation INTEGER NOT NULL DEFAULT 0",
};

constexpr std::array<std::string_view, 2> kRunPlansAddedColumns = {
    "ALTER TABLE run_plans ADD COLUMN generation INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE run_plans ADD COLUMN last_replan_reason TEXT",
};

constexpr std::array<std::string_view, 2> kAgentRunsAddedColumns = {
    "ALTER TABLE agent_runs ADD COLUMN primary_cause_journal_id INTEGER",
    "ALTER TABLE agent_runs ADD COLUMN leave_json TEXT",
};

constexpr std::array<std::string_view, 4> kRunInputQueueAddedColumns = {
    "ALTER TABLE run_input_queue ADD COLUMN position INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE run_input_queue ADD COLUMN priority INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE run_input_queue ADD COLUMN revision INTEGER NOT NULL DEFAULT 1",
    "ALTER TABLE run_input_queue ADD COLUMN updated_at INTEGER NOT NULL DEFAULT 0",
};

constexpr std::string_view kIdxSubagentRunsRootSql =
    "CREATE INDEX IF NOT EXISTS idx_subagent_runs_root ON subagent_runs(root_run_id)";
constexpr std::string_view kIdxRunInputQueueOrderSql =
    "CREATE INDEX IF NOT EXISTS idx_run_input_queue_order"
    " ON run_input_queue(session_id, priority DESC, position ASC, created_at ASC)";

constexpr std::array<std::string_view, 2> kRunDeferredIndexes = {
    kIdxSubagentRunsRootSql,
    kIdxRunInputQueueOrderSql,
};

DbResult<void> create_runs_tables(DbConnection& conn) {
  return run_schema_scripts(conn, {kRunTableDdls});
}

DbResult<void> upgrade_runs_columns(DbConnection& conn) {
  return add_missing_columns(conn, {kSubagentRunsAddedColumns, kSubagentEventsAddedColumns, kRunEventsAddedColumns,
                                   kRunPlansAddedColumns, kAgentRunsAddedColumns, kRunInputQueueAddedColumns});
}

DbResult<void> create_runs_indexes(DbConnection& conn) {
  return execute_schema_statements(conn, kRunDeferredIndexes);
}

}  // namespace hadrel::db
