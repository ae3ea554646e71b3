#include <hadrel_db/schema_settings.hpp>

#include <array>
#include <span>
#include <string>

#include <hadrel_db/schema_column_upgrade.hpp>

namespace hadrel::db {

const std::string_view kProvidersDdl = R"sql(CREATE TABLE IF NOT EXISTS providers (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  base_url TEXT NOT NULL,
  api_key TEXT NOT NULL,
  model TEXT NOT NULL,
  is_default INTEGER NOT NULL DEFAULT 0,
  preset_id TEXT,
  models TEXT NOT NULL DEFAULT '[]',
  api_style TEXT NOT NULL DEFAULT 'auto',
  model_caps TEXT NOT NULL DEFAULT '[]'
);
CREATE INDEX IF NOT EXISTS idx_providers_default ON providers(is_default);
)sql";

const std::string_view kSettingsDdl = R"sql(CREATE TABLE IF NOT EXISTS settings (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
)sql";

const std::string_view kSecretVaultDdl = R"sql(CREATE TABLE IF NOT EXISTS secret_vault (
  id TEXT PRIMARY KEY,
  kind TEXT NOT NULL,
  ciphertext BLOB NOT NULL,
  nonce BLOB NOT NULL,
  key_version INTEGER NOT NULL DEFAULT 1,
  updated_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_secret_vault_kind ON secret_vault(kind);
)sql";

const std::string_view kApiKeysDdl = R"sql(CREATE TABLE IF NOT EXISTS api_keys (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  api_key TEXT NOT NULL UNIQUE,
  created_at INTEGER NOT NULL
);
)sql";

const std::string_view kDeveloperApiKeysDdl = R"sql(CREATE TABLE IF NOT EXISTS developer_api_keys (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  key_prefix TEXT NOT NULL,
  key_hash TEXT NOT NULL UNIQUE,
  scopes TEXT NOT NULL DEFAULT '[]',
  enabled INTEGER NOT NULL DEFAULT 1,
  created_at INTEGER NOT NULL,
  last_used_at INTEGER,
  expires_at INTEGER
);
)sql";

const std::string_view kDeveloperApiUsageDdl = R"sql(CREATE TABLE IF NOT EXISTS developer_api_usage (
  id TEXT PRIMARY KEY,
  key_id TEXT NOT NULL REFERENCES developer_api_keys(id) ON DELETE CASCADE,
  method TEXT NOT NULL,
  path TEXT NOT NULL,
  status INTEGER NOT NULL,
  error_code TEXT,
  run_id TEXT,
  session_id TEXT,
  duration_ms INTEGER,
  bytes_in INTEGER,
  bytes_out INTEGER,
  request_summary TEXT,
  response_summary TEXT,
  prompt_tokens INTEGER,
  completion_tokens INTEGER,
  total_tokens INTEGER,
  cached_tokens INTEGER,
  created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_dev_api_usage_created ON developer_api_usage(created_at DESC);
CREATE INDEX IF NOT EXISTS idx_dev_api_usage_key_time ON developer_api_usage(key_id, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_dev_api_usage_path_time ON developer_api_usage(path, created_at DESC);
)sql";

const std::string_view kMcpServersDdl = R"sql(CREATE TABLE IF NOT EXISTS mcp_servers (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  description TEXT,
  command TEXT NOT NULL,
  args TEXT NOT NULL DEFAULT '[]',
  env TEXT NOT NULL DEFAULT '{}',
  auto_start INTEGER NOT NULL DEFAULT 1
);
)sql";

const std::string_view kConnectorConfigsDdl = R"sql(CREATE TABLE IF NOT EXISTS connector_configs (
  connector_id TEXT PRIMARY KEY,
  runtime_kind TEXT NOT NULL,
  state TEXT NOT NULL,
  server_id TEXT,
  last_error TEXT,
  updated_at INTEGER NOT NULL
);
)sql";

const std::string_view kPermissionRulesDdl = R"sql(CREATE TABLE IF NOT EXISTS permission_rules (
  id TEXT PRIMARY KEY,
  tool TEXT NOT NULL UNIQUE,
  action TEXT NOT NULL DEFAULT 'allow',
  created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_permission_rules_tool ON permission_rules(tool);
)sql";

const std::string_view kSchemaVersionDdl = R"sql(CREATE TABLE IF NOT EXISTS schema_version (
  version INTEGER PRIMARY KEY,
  applied_at INTEGER NOT NULL
);
)sql";

const std::string_view kLlmUsageDailyDdl = R"sql(CREATE TABLE IF NOT EXISTS llm_usage_daily (
  day TEXT PRIMARY KEY,
  prompt_tokens INTEGER NOT NULL DEFAULT 0,
  completion_tokens INTEGER NOT NULL DEFAULT 0,
  total_tokens INTEGER NOT NULL DEFAULT 0,
  call_count INTEGER NOT NULL DEFAULT 0,
  updated_at INTEGER NOT NULL
);
)sql";

// cache_read_tokens and cache_write_tokens are left out on purpose: they only
// ever come from the added-column list, after the other columns.
const std::string_view kLlmUsageCallsDdl = R"sql(CREATE TABLE IF NOT EXISTS llm_usage_calls (
  id TEXT PRIMARY KEY,
  day TEXT NOT NULL,
  session_id TEXT,
  run_id TEXT,
  model TEXT,
  prompt_tokens INTEGER NOT NULL DEFAULT 0,
  completion_tokens INTEGER NOT NULL DEFAULT 0,
  total_tokens INTEGER NOT NULL DEFAULT 0,
  duration_ms INTEGER,
  created_at INTEGER NOT NULL,
  source TEXT,
  purpose TEXT
);
CREATE INDEX IF NOT EXISTS idx_llm_usage_calls_created ON llm_usage_calls(created_at DESC);
CREATE INDEX IF NOT EXISTS idx_llm_usage_calls_day ON llm_usage_calls(day, created_at DESC);
)sql";

const std::string_view kRemotePairedDevicesDdl = R"sql(CREATE TABLE IF NOT EXISTS remote_paired_devices (
  id TEXT PRIMARY KEY,
  display_name TEXT NOT NULL,
  token_hash TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  last_seen_at INTEGER,
  revoked_at INTEGER
);
CREATE INDEX IF NOT EXISTS idx_remote_paired_devices_token ON remote_paired_devices(token_hash);
)sql";

const std::array<std::string_view, 4> kProvidersAddedColumns = {
    "ALTER TABLE providers ADD COLUMN preset_id TEXT",
    "ALTER TABLE providers ADD COLUMN models TEXT NOT NULL DEFAULT '[]'",
    "ALTER TABLE providers ADD COLUMN api_style TEXT NOT NULL DEFAULT 'auto'",
    "ALTER TABLE providers ADD COLUMN model_caps TEXT NOT NULL DEFAULT '[]'",
};

const std::array<std::string_view, 6> kDeveloperApiUsageAddedColumns = {
    "ALTER TABLE developer_api_usage ADD COLUMN request_summary TEXT",
    "ALTER TABLE developer_api_usage ADD COLUMN response_summary TEXT",
    "ALTER TABLE developer_api_usage ADD COLUMN prompt_tokens INTEGER",
    "ALTER TABLE developer_api_usage ADD COLUMN completion_tokens INTEGER",
    "ALTER TABLE developer_api_usage ADD COLUMN total_tokens INTEGER",
    "ALTER TABLE developer_api_usage ADD COLUMN cached_tokens INTEGER",
};

const std::array<std::string_view, 4> kLlmUsageCallsAddedColumns = {
    "ALTER TABLE llm_usage_calls ADD COLUMN source TEXT",
    "ALTER TABLE llm_usage_calls ADD COLUMN purpose TEXT",
    "ALTER TABLE llm_usage_calls ADD COLUMN cache_read_tokens INTEGER",
    "ALTER TABLE llm_usage_calls ADD COLUMN cache_write_tokens INTEGER",
};

namespace schema_settings_detail {

// Catalogue order within the group.
constexpr std::array kSettingsTableDdls = {
    &kProvidersDdl,         &kSettingsDdl,          &kSecretVaultDdl,      &kApiKeysDdl,
    &kDeveloperApiKeysDdl,  &kDeveloperApiUsageDdl, &kMcpServersDdl,       &kConnectorConfigsDdl,
    &kPermissionRulesDdl,   &kSchemaVersionDdl,     &kLlmUsageDailyDdl,    &kLlmUsageCallsDdl,
    &kRemotePairedDevicesDdl,
};

}  // namespace schema_settings_detail

DbResult<void> create_settings_tables(DbConnection& conn) {
  std::string script;
  for (const std::string_view* ddl : schema_settings_detail::kSettingsTableDdls) {
    script.append(*ddl);
  }
  return run_schema_script(conn, script);
}

DbResult<void> upgrade_settings_columns(DbConnection& conn) {
  return add_missing_columns(conn, {kProvidersAddedColumns, kDeveloperApiUsageAddedColumns, kLlmUsageCallsAddedColumns});
}

}  // namespace hadrel::db
