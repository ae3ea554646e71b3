#pragma once

// Main-store tables of sessions and what belongs to one session: messages and
// their tree, per-session documents (to-dos, context usage, conversation
// summary, plans, evidence), handoff and send receipts, produced files and
// their revisions.

#include <array>
#include <string_view>

#include <hadrel_db/connection.hpp>
#include <hadrel_db/db_error.hpp>

namespace hadrel::db {

// One constant per table: CREATE TABLE IF NOT EXISTS followed directly by the
// table's own CREATE INDEX IF NOT EXISTS statements, no BEGIN/COMMIT. Columns
// that exist only through the added-column lists (the `sessions` cursors and
// goal) are deliberately absent.
extern const std::string_view kWorkHandoffsDdl;
extern const std::string_view kSessionsDdl;
extern const std::string_view kSessionExecutionTargetsDdl;
extern const std::string_view kSessionGroupPrefsDdl;
extern const std::string_view kConversationMemoryDdl;
extern const std::string_view kConversationSendReceiptsDdl;
extern const std::string_view kMessagesDdl;
extern const std::string_view kSessionTodosDdl;
extern const std::string_view kSessionContextUsageDdl;
extern const std::string_view kSessionBranchStateDdl;
extern const std::string_view kMessageParentsDdl;
extern const std::string_view kTaskEvidenceSnapshotsDdl;
extern const std::string_view kArtifactsDdl;
extern const std::string_view kArtifactVersionsDdl;
extern const std::string_view kSessionPlansDdl;
extern const std::string_view kSessionArtifactsDdl;

// All of the above in the order the main store's base script creates them.
extern const std::array<std::string_view, 16> kSessionTableDdls;

// Columns that files written before they existed gain, one
// "ALTER TABLE <table> ADD COLUMN <column> <definition>" each. The migration
// interleaves these groups with other tables' groups, keeping this relative
// order: messages, sessions, artifacts, sessions (late), messages (late).
extern const std::array<std::string_view, 6> kMessagesAddedColumns;
extern const std::array<std::string_view, 15> kSessionsAddedColumns;
extern const std::array<std::string_view, 7> kArtifactsAddedColumns;
// Not in kSessionsDdl at all: on a new file these follow every base column.
extern const std::array<std::string_view, 3> kSessionsLateAddedColumns;
extern const std::array<std::string_view, 2> kMessagesLateAddedColumns;

// Indexes on added columns: they can only be built after the added columns,
// since on an old file the CREATE TABLE above is skipped.
extern const std::string_view kIdxMessagesRunSql;
extern const std::string_view kIdxMessagesSourceQueueSql;
extern const std::string_view kIdxSessionsArchivedUpdatedSql;
extern const std::string_view kIdxArtifactsLogicalPathSql;

extern const std::array<std::string_view, 4> kSessionDeferredIndexes;

// Creates every table of this group with its base indexes; all or nothing, and
// a no-op for what already exists. Safe inside or outside a transaction.
DbResult<void> create_sessions_tables(DbConnection& conn);

// Adds the listed columns that the tables lack, in the lists' relative order,
// keeping every row; columns already present are skipped. A missing table is
// an error.
DbResult<void> upgrade_sessions_columns(DbConnection& conn);

// Builds kSessionDeferredIndexes in order; call after upgrade_sessions_columns.
DbResult<void> create_sessions_indexes(DbConnection& conn);

}  // namespace hadrel::db
