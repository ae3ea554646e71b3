#include <hadrel_db/schema_tasks.hpp>

#include <array>
#include <span>
#include <string>
#include <utility>

#include <hadrel_db/schema_column_upgrade.hpp>

namespace hadrel::db {

const std::string_view kScheduledTasksDdl = R"sql(CREATE TABLE IF NOT EXISTS scheduled_tasks (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  prompt TEXT NOT NULL,
  schedule_kind TEXT NOT NULL,
  schedule_config TEXT NOT NULL DEFAULT '{}',
  enabled INTEGER NOT NULL DEFAULT 1,
  work_dir TEXT,
  mode TEXT NOT NULL DEFAULT 'execute',
  model_tier TEXT,
  run_hints TEXT,
  target_session_id TEXT,
  fingerprint TEXT,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  last_run_at INTEGER,
  next_run_at INTEGER,
  pause_reason TEXT,
  recipe_json TEXT,
  last_tick_fingerprint TEXT,
  last_terminal_code TEXT,
  consecutive_terminal_hits INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_scheduled_tasks_next ON scheduled_tasks(enabled, next_run_at);
)sql";

const std::string_view kScheduledTaskRunsDdl = R"sql(CREATE TABLE IF NOT EXISTS scheduled_task_runs (
  id TEXT PRIMARY KEY,
  task_id TEXT NOT NULL REFERENCES scheduled_tasks(id) ON DELETE CASCADE,
  session_id TEXT NOT NULL,
  run_id TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'running',
  started_at INTEGER NOT NULL,
  definition_updated_at INTEGER,
  ended_at INTEGER,
  error_message TEXT
);
CREATE INDEX IF NOT EXISTS idx_scheduled_task_runs_task ON scheduled_task_runs(task_id, started_at DESC);
)sql";

const std::string_view kMeetingsDdl = R"sql(CREATE TABLE IF NOT EXISTS meetings (
  id TEXT PRIMARY KEY,
  title TEXT NOT NULL,
  status TEXT NOT NULL,
  fail_stage TEXT,
  fail_message TEXT,
  transcribe_mode TEXT NOT NULL,
  started_at INTEGER NOT NULL,
  ended_at INTEGER,
  duration_ms INTEGER,
  audio_path TEXT NOT NULL,
  transcript_json TEXT,
  speaker_alias_json TEXT,
  summary_json TEXT,
  kb_task_ids TEXT,
  created_at INTEGER NOT NULL,
  pinned INTEGER NOT NULL DEFAULT 0,
  source TEXT,
  record_status TEXT,
  transcribe_status TEXT,
  language TEXT,
  translation_lang TEXT,
  device_id TEXT,
  run_mode TEXT,
  people TEXT,
  place TEXT,
  system_audio_enabled INTEGER NOT NULL DEFAULT 0,
  title_locked INTEGER NOT NULL DEFAULT 0,
  deleted_at INTEGER
);
CREATE INDEX IF NOT EXISTS idx_meetings_created ON meetings(created_at DESC);
)sql";

const std::string_view kMeetingSegmentsDdl = R"sql(CREATE TABLE IF NOT EXISTS meeting_segments (
  id TEXT PRIMARY KEY,
  meeting_id TEXT NOT NULL,
  seq INTEGER NOT NULL DEFAULT 0,
  start_ms INTEGER NOT NULL DEFAULT 0,
  end_ms INTEGER NOT NULL DEFAULT 0,
  speaker TEXT NOT NULL DEFAULT '',
  text TEXT NOT NULL DEFAULT '',
  translation_text TEXT,
  translation_lang TEXT,
  is_final INTEGER NOT NULL DEFAULT 1,
  created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_meeting_segments_meeting ON meeting_segments(meeting_id, seq);
)sql";

const std::string_view kMeetingBookmarksDdl = R"sql(CREATE TABLE IF NOT EXISTS meeting_bookmarks (
  id TEXT PRIMARY KEY,
  meeting_id TEXT NOT NULL,
  at_ms INTEGER NOT NULL,
  note TEXT,
  created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_meeting_bookmarks_meeting ON meeting_bookmarks(meeting_id, at_ms);
)sql";

const std::string_view kMeetingArtifactsDdl = R"sql(CREATE TABLE IF NOT EXISTS meeting_artifacts (
  id TEXT PRIMARY KEY,
  meeting_id TEXT NOT NULL,
  kind TEXT NOT NULL,
  content TEXT NOT NULL DEFAULT '',
  version INTEGER NOT NULL DEFAULT 1,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_meeting_artifacts_meeting ON meeting_artifacts(meeting_id, kind);
)sql";

const std::string_view kMeetingArtifactMessagesDdl = R"sql(CREATE TABLE IF NOT EXISTS meeting_artifact_messages (
  id TEXT PRIMARY KEY,
  meeting_id TEXT NOT NULL,
  kind TEXT NOT NULL,
  turn_id TEXT NOT NULL,
  role TEXT NOT NULL,
  content TEXT,
  status TEXT NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_meeting_artifact_messages_meeting ON meeting_artifact_messages(meeting_id, kind, created_at);
)sql";

const std::string_view kMeetingTodosDdl = R"sql(CREATE TABLE IF NOT EXISTS meeting_todos (
  id TEXT PRIMARY KEY,
  meeting_id TEXT NOT NULL,
  text TEXT NOT NULL,
  assignee TEXT,
  done INTEGER NOT NULL DEFAULT 0,
  ref_ms INTEGER,
  created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_meeting_todos_meeting ON meeting_todos(meeting_id, created_at);
)sql";

const std::string_view kScheduledTasksFingerprintIndexSql =
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_scheduled_tasks_fingerprint ON scheduled_tasks(fingerprint) "
    "WHERE fingerprint IS NOT NULL";

const std::array<std::string_view, 8> kScheduledTasksAddedColumns = {
    "ALTER TABLE scheduled_tasks ADD COLUMN run_hints TEXT",
    "ALTER TABLE scheduled_tasks ADD COLUMN target_session_id TEXT",
    "ALTER TABLE scheduled_tasks ADD COLUMN fingerprint TEXT",
    "ALTER TABLE scheduled_tasks ADD COLUMN pause_reason TEXT",
    "ALTER TABLE scheduled_tasks ADD COLUMN recipe_json TEXT",
    "ALTER TABLE scheduled_tasks ADD COLUMN last_tick_fingerprint TEXT",
    "ALTER TABLE scheduled_tasks ADD COLUMN last_terminal_code TEXT",
    "ALTER TABLE scheduled_tasks ADD COLUMN consecutive_terminal_hits INTEGER NOT NULL DEFAULT 0",
};

const std::array<std::string_view, 1> kScheduledTaskRunsAddedColumns = {
    "ALTER TABLE scheduled_task_runs ADD COLUMN definition_updated_at INTEGER",
};

const std::array<std::string_view, 14> kMeetingsAddedColumns = {
    "ALTER TABLE meetings ADD COLUMN fail_message TEXT",
    "ALTER TABLE meetings ADD COLUMN pinned INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE meetings ADD COLUMN source TEXT",
    "ALTER TABLE meetings ADD COLUMN record_status TEXT",
    "ALTER TABLE meetings ADD COLUMN transcribe_status TEXT",
    "ALTER TABLE meetings ADD COLUMN language TEXT",
    "ALTER TABLE meetings ADD COLUMN translation_lang TEXT",
    "ALTER TABLE meetings ADD COLUMN device_id TEXT",
    "ALTER TABLE meetings ADD COLUMN run_mode TEXT",
    "ALTER TABLE meetings ADD COLUMN people TEXT",
    "ALTER TABLE meetings ADD COLUMN place TEXT",
    "ALTER TABLE meetings ADD COLUMN system_audio_enabled INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE meetings ADD COLUMN title_locked INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE meetings ADD COLUMN deleted_at INTEGER",
};

namespace schema_tasks_detail {

// Catalogue order within the group.
constexpr std::array kTasksTableDdls = {
    &kScheduledTasksDdl,  &kScheduledTaskRunsDdl, &kMeetingsDdl,
    &kMeetingSegmentsDdl, &kMeetingBookmarksDdl,  &kMeetingArtifactsDdl,
    &kMeetingArtifactMessagesDdl, &kMeetingTodosDdl,
};

}  // namespace schema_tasks_detail

DbResult<void> create_tasks_tables(DbConnection& conn) {
  std::string script;
  for (const std::string_view* ddl : schema_tasks_detail::kTasksTableDdls) {
    script.append(*ddl);
  }
  return run_schema_script(conn, script);
}

DbResult<void> upgrade_tasks_columns(DbConnection& conn) {
  return add_missing_columns(conn, {kScheduledTasksAddedColumns, kScheduledTaskRunsAddedColumns, kMeetingsAddedColumns});
}

DbResult<void> create_tasks_indexes(DbConnection& conn) {
  if (auto created = db_execute(conn, kScheduledTasksFingerprintIndexSql); !created) {
    return std::unexpected(std::move(created.error()));
  }
  return {};
}

}  // namespace hadrel::db
