// Records of the plugin store's tables (`plugin_sources`, `plugin_revisions`,
// `plugin_installations`, `plugin_activations`, `plugin_operations`), their
// by-index row decoders and
// the single-row reads the plugin repositories build on. State words and JSON
// columns are kept as stored text. Writing the tables is done elsewhere.
//
// Stateless functions over a caller-owned connection. Every call that takes a
// connection blocks on SQL on the calling thread (asynchronous callers run
// them on the blocking pool) and never retries.
#pragma once

#include <hadrel_db/connection.hpp>
#include <hadrel_db/db_error.hpp>
#include <hadrel_db/row.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace hadrel::repos {

// Columns in this order: source_id, scope, source_kind, locator,
// marketplace_name, trust_class, refresh_summary_json, state, created_at,
// updated_at, removed_at.
struct PluginSourceRecord {
  std::string source_id{};
  std::string scope{};
  std::string source_kind{};
  std::string locator{};
  std::optional<std::string> marketplace_name{};
  std::string trust_class{};
  std::optional<std::string> refresh_summary_json{};
  std::string state{};
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::optional<std::int64_t> removed_at{};

  bool operator==(const PluginSourceRecord&) const = default;
};

// Columns in this order: revision_id, installation_id, digest, display_version,
// source_commit, package_root, descriptor_json, capability_profile, created_at.
struct PluginRevisionRecord {
  std::string revision_id{};
  std::string installation_id{};
  std::string digest{};
  std::optional<std::string> display_version{};
  std::optional<std::string> source_commit{};
  std::string package_root{};
  std::string descriptor_json{};
  std::string capability_profile{};
  std::int64_t created_at = 0;

  bool operator==(const PluginRevisionRecord&) const = default;
};

// Columns in this order: installation_id, source_id, name, scope,
// active_revision_id, desired_state, config_json, generation, created_at, updated_at.
struct PluginInstallationRecord {
  std::string installation_id{};
  std::string source_id{};
  std::string name{};
  std::string scope{};
  std::optional<std::string> active_revision_id{};
  std::string desired_state{};
  std::string config_json{};
  std::int64_t generation = 0;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;

  bool operator==(const PluginInstallationRecord&) const = default;
};

// Columns in this order: operation_id, idempotency_key, installation_id, kind,
// target_revision_id, state, payload_json, error_code, error_message_redacted,
// created_at, updated_at, finished_at.
struct PluginOperationRecord {
  std::string operation_id{};
  std::string idempotency_key{};
  std::optional<std::string> installation_id{};
  std::string kind{};
  std::optional<std::string> target_revision_id{};
  std::string state{};
  std::string payload_json{};
  std::optional<std::string> error_code{};
  std::optional<std::string> error_message_redacted{};
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::optional<std::int64_t> finished_at{};

  bool operator==(const PluginOperationRecord&) const = default;
};

// Columns in this order: installation_id, workspace_id, revision_id, enabled,
// selected_components_json, grant_summary_json, config_json, generation,
// created_at, updated_at.
struct PluginActivationRecord {
  std::string installation_id{};
  std::string workspace_id{};
  std::string revision_id{};
  bool enabled = false;  // the stored integer is not 0
  std::string selected_components_json{};
  std::string grant_summary_json{};
  std::string config_json{};
  std::int64_t generation = 0;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;

  bool operator==(const PluginActivationRecord&) const = default;
};

// By-index decoders for rows whose columns come in the orders above; strict
// column by column (a missing column or NULL in a required one fails).
db::DbResult<PluginRevisionRecord> decode_plugin_revision_row(const db::DbRow& row);
db::DbResult<PluginInstallationRecord> decode_plugin_installation_row(const db::DbRow& row);
db::DbResult<PluginOperationRecord> decode_plugin_operation_row(const db::DbRow& row);
db::DbResult<PluginActivationRecord> decode_plugin_activation_row(const db::DbRow& row);

// The source with this id; absent when there is none.
db::DbResult<std::optional<PluginSourceRecord>> get_plugin_source(db::DbConnection& conn, std::string_view source_id);

// Runs `select_sql` (the nine revision columns, two text placeholders) with
// the two keys and decodes its first row. No row fails with NotFound.
db::DbResult<PluginRevisionRecord> query_plugin_revision(db::DbConnection& conn, std::string_view select_sql,
                                                         std::string_view first_key, std::string_view second_key);

// The same for the twelve operation columns and one text placeholder.
db::DbResult<PluginOperationRecord> query_plugin_operation(db::DbConnection& conn, std::string_view select_sql,
                                                           std::string_view key);

}  // namespace hadrel::repos
