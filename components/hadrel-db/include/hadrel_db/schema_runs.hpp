#pragma once

// Main-store tables of agent runs and their durable side records: the run row
// and its journal, the run plan, completion actions, the tool execution
// ledger, durable waits, queued user inputs, answer feedback, the agent's task
// tree, sub-agent runs with their events, and the computer-use audit and
// browser bridge tables.

#include <array>
#include <string_view>

#include <hadrel_db/connection.hpp>
#include <hadrel_db/db_error.hpp>

namespace hadrel::db {

// One constant per table: CREATE TABLE IF NOT EXISTS followed directly by the
// table's own CREATE INDEX IF NOT EXISTS statements, no BEGIN/COMMIT.
// `report_text` of `subagent_runs` exists only through the added-column list.
extern const std::string_view kAgentRunsDdl;
extern const std::string_view kRunEventsDdl;
extern const std::string_view kRunPlansDdl;
extern const std::string_view kRunCompletionActionsDdl;
extern const std::string_view kToolExecutionsDdl;
extern const std::string_view kRunWaitsDdl;
extern const std::string_view kComputerUseAuditDdl;
extern const std::string_view kRunInputQueueDdl;
extern const std::string_view kBrowserBridgeEventsDdl;
extern const std::string_view kAgentTasksDdl;
extern const std::string_view kAgentTaskEventsDdl;
extern const std::string_view kSubagentRunsDdl;
extern const std::string_view kSubagentEventsDdl;
extern const std::string_view kRunFeedbackDdl;

// All of the above in the order the main store's base script creates them.
extern const std::array<std::string_view, 14> kRunTableDdls;

// The CREATE TABLE statement of `run_waits` alone (kRunWaitsDdl begins with
// it) and its indexes as plain CREATE INDEX: the pieces the repair of files
// whose status CHECK predates 'completed' rebuilds the table from. Renaming the
// old table carries its indexes along, so they are recreated after the drop.
extern const std::string_view kRunWaitsTableSql;
extern const std::array<std::string_view, 3> kRunWaitsIndexStatements;

// Columns that files written before they existed gain, one
// "ALTER TABLE <table> ADD COLUMN <column> <definition>" each, in run order.
extern const std::array<std::string_view, 4> kSubagentRunsAddedColumns;
extern const std::array<std::string_view, 1> kSubagentEventsAddedColumns;
extern const std::array<std::string_view, 1> kRunEventsAddedColumns;
// Files upgraded in place get `generation` without the CHECK that new files
// carry, so readers must not rely on the store refusing negative values.
extern const std::array<std::string_view, 2> kRunPlansAddedColumns;
extern const std::array<std::string_view, 2> kAgentRunsAddedColumns;
extern const std::array<std::string_view, 4> kRunInputQueueAddedColumns;

// Indexes on added columns: they can only be built after the added columns,
// since on an old file the CREATE TABLE above is skipped.
extern const std::string_view kIdxSubagentRunsRootSql;
extern const std::string_view kIdxRunInputQueueOrderSql;
extern const std::array<std::string_view, 2> kRunDeferredIndexes;

// Creates every table of this group with its base indexes; all or nothing, and
// a no-op for what already exists. Safe inside or outside a transaction.
DbResult<void> create_runs_tables(DbConnection& conn);

// Adds the listed columns that the tables lack, in the lists' order, keeping
// every row; columns already present are skipped. A missing table is an error.
DbResult<void> upgrade_runs_columns(DbConnection& conn);

// Builds kRunDeferredIndexes in order; call after upgrade_runs_columns.
DbResult<void> create_runs_indexes(DbConnection& conn);

}  // namespace hadrel::db
