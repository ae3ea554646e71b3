// Main-store tables of automations (scheduled tasks and their runs) and the
// six meeting tables.
#pragma once

#include <array>
#include <string_view>

#include <hadrel_db/connection.hpp>
#include <hadrel_db/db_error.hpp>

namespace hadrel::db {

// One constant per table: CREATE TABLE IF NOT EXISTS followed directly by the
// table's own CREATE INDEX IF NOT EXISTS statements, no BEGIN/COMMIT.
extern const std::string_view kScheduledTasksDdl;
extern const std::string_view kScheduledTaskRunsDdl;
extern const std::string_view kMeetingsDdl;
extern const std::string_view kMeetingSegmentsDdl;
extern const std::string_view kMeetingBookmarksDdl;
extern const std::string_view kMeetingArtifactsDdl;
extern const std::string_view kMeetingArtifactMessagesDdl;
extern const std::string_view kMeetingTodosDdl;

// The unique partial index on scheduled_tasks(fingerprint). It needs the added
// fingerprint column, so it runs after the added columns (and after the
// one-off fingerprint backfill), never inside the base script.
extern const std::string_view kScheduledTasksFingerprintIndexSql;

// Columns that files written before they existed gain, one
// "ALTER TABLE <table> ADD COLUMN <column> <definition>" each, in run order.
extern const std::array<std::string_view, 8> kScheduledTasksAddedColumns;
extern const std::array<std::string_view, 1> kScheduledTaskRunsAddedColumns;
extern const std::array<std::string_view, 14> kMeetingsAddedColumns;

// Creates every table of this group with its base indexes; all or nothing, and
// a no-op for what already exists. Safe inside or outside a transaction.
DbResult<void> create_tasks_tables(DbConnection& conn);

// Adds the listed columns that the tables lack, keeping every row; columns
// already present are skipped. A missing table is an error.
DbResult<void> upgrade_tasks_columns(DbConnection& conn);

// The deferred index (kScheduledTasksFingerprintIndexSql). Fails when two
// tasks share a non-NULL fingerprint.
DbResult<void> create_tasks_indexes(DbConnection& conn);

}  // namespace hadrel::db
