// Main-store tables of configuration and bookkeeping: settings, LLM providers,
// the sealed secret vault, MCP server and connector configuration, standing
// tool permissions, local LLM usage, the developer HTTP API tables, remote
// device pairing, the legacy key list and the unused schema_version table.
#pragma once

#include <array>
#include <string_view>

#include <hadrel_db/connection.hpp>
#include <hadrel_db/db_error.hpp>

namespace hadrel::db {

// One constant per table: CREATE TABLE IF NOT EXISTS followed directly by the
// table's own CREATE INDEX IF NOT EXISTS statements. No BEGIN/COMMIT, so the
// main store's base script can place each table where it belongs.
extern const std::string_view kProvidersDdl;
extern const std::string_view kSettingsDdl;
extern const std::string_view kSecretVaultDdl;
extern const std::string_view kApiKeysDdl;
extern const std::string_view kDeveloperApiKeysDdl;
extern const std::string_view kDeveloperApiUsageDdl;
extern const std::string_view kMcpServersDdl;
extern const std::string_view kConnectorConfigsDdl;
extern const std::string_view kPermissionRulesDdl;
extern const std::string_view kSchemaVersionDdl;
extern const std::string_view kLlmUsageDailyDdl;
// Lacks cache_read_tokens and cache_write_tokens: those two exist only through
// the added-column list, so they always follow the other columns.
extern const std::string_view kLlmUsageCallsDdl;
extern const std::string_view kRemotePairedDevicesDdl;

// Columns that files written before they existed gain, one
// "ALTER TABLE <table> ADD COLUMN <column> <definition>" each, in run order.
extern const std::array<std::string_view, 4> kProvidersAddedColumns;
extern const std::array<std::string_view, 6> kDeveloperApiUsageAddedColumns;
extern const std::array<std::string_view, 4> kLlmUsageCallsAddedColumns;

// Creates every table of this group with its indexes; all or nothing, and a
// no-op for what already exists. Safe inside or outside a transaction.
DbResult<void> create_settings_tables(DbConnection& conn);

// Adds the listed columns that the tables lack, keeping every row; columns
// already present are skipped. A missing table is an error.
DbResult<void> upgrade_settings_columns(DbConnection& conn);

}  // namespace hadrel::db
