#include <hadrel_repos/plugin_records.hpp>

#include "repo_support.hpp"

namespace hadrel::repos {

namespace plugin_records_detail {

db::DbResult<PluginSourceRecord> decode_plugin_source_row(const db::DbRow& row) {
  PluginSourceRecord record;
  HADREL_REPOS_TRY(source_id, row.get_string(0));
  HADREL_REPOS_TRY(scope, row.get_string(1));
  HADREL_REPOS_TRY(source_kind, row.get_string(2));
  HADREL_REPOS_TRY(locator, row.get_string(3));
  HADREL_REPOS_TRY(marketplace_name, row.get_opt_string(4));
  HADREL_REPOS_TRY(trust_class, row.get_string(5));
  HADREL_REPOS_TRY(refresh_summary_json, row.get_opt_string(6));
  HADREL_REPOS_TRY(state, row.get_string(7));
  HADREL_REPOS_TRY(created_at, row.get_i64(8));
  HADREL_REPOS_TRY(updated_at, row.get_i64(9));
  HADREL_REPOS_TRY(removed_at, row.get_opt_i64(10));
  record.source_id = std::move(source_id);
  record.scope = std::move(scope);
  record.source_kind = std::move(source_kind);
  record.locator = std::move(locator);
  record.marketplace_name = std::move(marketplace_name);
  record.trust_class = std::move(trust_class);
  record.refresh_summary_json = std::move(refresh_summary_json);
  record.state = std::move(state);
  record.created_at = created_at;
  record.updated_at = updated_at;
  record.removed_at = removed_at;
  return record;
}

// Runs the query and decodes its first row; no row is NotFound.
template <class Decode>
auto query_first_row(db::DbConnection& conn, std::string_view sql, db::DbResult<db::DbParams> params,
                     Decode&& decode) -> std::invoke_result_t<Decode&, const db::DbRow&> {
  if (!params) return std::unexpected(std::move(params.error()));
  HADREL_REPOS_TRY(row, conn.query_row_cached(sql, std::move(*params)));
  if (!row) return std::unexpected(db::DbError::not_found());
  return decode(*row);
}

}  // namespace plugin_records_detail

db::DbResult<PluginRevisionRecord> decode_plugin_revision_row(const db::DbRow& row) {
  PluginRevisionRecord record;
  HADREL_REPOS_TRY(revision_id, row.get_string(0));
  HADREL_REPOS_TRY(installation_id, row.get_string(1));
  HADREL_REPOS_TRY(digest, row.get_string(2));
  HADREL_REPOS_TRY(display_version, row.get_opt_string(3));
  HADREL_REPOS_TRY(source_commit, row.get_opt_string(4));
  HADREL_REPOS_TRY(package_root, row.get_string(5));
  HADREL_REPOS_TRY(descriptor_json, row.get_string(6));
  HADREL_REPOS_TRY(capability_profile, row.get_string(7));
  HADREL_REPOS_TRY(created_at, row.get_i64(8));
  record.revision_id = std::move(revision_id);
  record.installation_id = std::move(installation_id);
  record.digest = std::move(digest);
  record.display_version = std::move(display_version);
  record.source_commit = std::move(source_commit);
  record.package_root = std::move(package_root);
  record.descriptor_json = std::move(descriptor_json);
  record.capability_profile = std::move(capability_profile);
  record.created_at = created_at;
  return record;
}

db::DbResult<PluginInstallationRecord> decode_plugin_installation_row(const db::DbRow& row) {
  PluginInstallationRecord record;
  HADREL_REPOS_TRY(installation_id, row.get_string(0));
  HADREL_REPOS_TRY(source_id, row.get_string(1));
  HADREL_REPOS_TRY(name, row.get_string(2));
  HADREL_REPOS_TRY(scope, row.get_string(3));
  HADREL_REPOS_TRY(active_revision_id, row.get_opt_string(4));
  HADREL_REPOS_TRY(desired_state, row.get_string(5));
  HADREL_REPOS_TRY(config_json, row.get_string(6));
  HADREL_REPOS_TRY(generation, row.get_i64(7));
  HADREL_REPOS_TRY(created_at, row.get_i64(8));
  HADREL_REPOS_TRY(updated_at, row.get_i64(9));
  record.installation_id = std::move(installation_id);
  record.source_id = std::move(source_id);
  record.name = std::move(name);
  record.scope = std::move(scope);
  record.active_revision_id = std::move(active_revision_id);
  record.desired_state = std::move(desired_state);
  record.config_json = std::move(config_json);
  record.generation = generation;
  record.created_at = created_at;
  record.updated_at = updated_at;
  return record;
}

db::DbResult<PluginOperationRecord> decode_plugin_operation_row(const db::DbRow& row) {
  PluginOperationRecord record;
  HADREL_REPOS_TRY(operation_id, row.get_string(0));
  HADREL_REPOS_TRY(idempotency_key, row.get_string(1));
  HADREL_REPOS_TRY(installation_id, row.get_opt_string(2));
  HADREL_REPOS_TRY(kind, row.get_string(3));
  HADREL_REPOS_TRY(target_revision_id, row.get_opt_string(4));
  HADREL_REPOS_TRY(state, row.get_string(5));
  HADREL_REPOS_TRY(payload_json, row.get_string(6));
  HADREL_REPOS_TRY(error_code, row.get_opt_string(7));
  HADREL_REPOS_TRY(error_message_redacted, row.get_opt_string(8));
  HADREL_REPOS_TRY(created_at, row.get_i64(9));
  HADREL_REPOS_TRY(updated_at, row.get_i64(10));
  HADREL_REPOS_TRY(finished_at, row.get_opt_i64(11));
  record.operation_id = std::move(operation_id);
  record.idempotency_key = std::move(idempotency_key);
  record.installation_id = std::move(installation_id);
  record.kind = std::move(kind);
  record.target_revision_id = std::move(target_revision_id);
  record.state = std::move(state);
  record.payload_json = std::move(payload_json);
  record.error_code = std::move(error_code);
  record.error_message_redacted = std::move(error_message_redacted);
  record.created_at = created_at;
  record.updated_at = updated_at;
  record.finished_at = finished_at;
  return record;
}

db::DbResult<PluginActivationRecord> decode_plugin_activation_row(const db::DbRow& row) {
  PluginActivationRecord record;
  HADREL_REPOS_TRY(installation_id, row.get_string(0));
  HADREL_REPOS_TRY(workspace_id, row.get_string(1));
  HADREL_REPOS_TRY(revision_id, row.get_string(2));
  HADREL_REPOS_TRY(enabled, row.get_i64(3));
  HADREL_REPOS_TRY(selected_components_json, row.get_string(4));
  HADREL_REPOS_TRY(grant_summary_json, row.get_string(5));
  HADREL_REPOS_TRY(config_json, row.get_string(6));
  HADREL_REPOS_TRY(generation, row.get_i64(7));
  HADREL_REPOS_TRY(created_at, row.get_i64(8));
  HADREL_REPOS_TRY(updated_at, row.get_i64(9));
  record.installation_id = std::move(installation_id);
  record.workspace_id = std::move(workspace_id);
  record.revision_id = std::move(revision_id);
  record.enabled = enabled != 0;
  record.selected_components_json = std::move(selected_components_json);
  record.grant_summary_json = std::move(grant_summary_json);
  record.config_json = std::move(config_json);
  record.generation = generation;
  record.created_at = created_at;
  record.updated_at = updated_at;
  return record;
}

db::DbResult<std::optional<PluginSourceRecord>> get_plugin_source(db::DbConnection& conn, std::string_view source_id) {
  return repo_support::read_single_row(
      conn,
      "SELECT source_id, scope, source_kind, locator, marketplace_name, trust_class, refresh_summary_json, state, "
      "created_at, updated_at, removed_at FROM plugin_sources WHERE source_id = ?",
      db::db_params(source_id), plugin_records_detail::decode_plugin_source_row);
}

db::DbResult<PluginRevisionRecord> query_plugin_revision(db::DbConnection& conn, std::string_view select_sql,
                                                         std::string_view first_key, std::string_view second_key) {
  return plugin_records_detail::query_first_row(conn, select_sql, db::db_params(first_key, second_key),
                                                decode_plugin_revision_row);
}

db::DbResult<PluginOperationRecord> query_plugin_operation(db::DbConnection& conn, std::string_view select_sql,
                                                           std::string_view key) {
  return plugin_records_detail::query_first_row(conn, select_sql, db::db_params(key), decode_plugin_operation_row);
}

}  // namespace hadrel::repos
