#include <hadrel_db/main_store_migration.hpp>

#include <hadrel_db/scheduled_task_fingerprint.hpp>
#include <hadrel_db/schema_objects.hpp>
#include <hadrel_db/schema_channels.hpp>
#include <hadrel_db/schema_column_upgrade.hpp>
#include <hadrel_db/schema_personal_exec.hpp>
#include <hadrel_db/schema_plugins_sync.hpp>
#include <hadrel_db/schema_runs.hpp>
#include <hadrel_db/schema_sessions.hpp>
#include <hadrel_db/schema_settings.hpp>
#include <hadrel_db/schema_tasks.hpp>
#include <hadrel_db/legacy_data_moves.hpp>
#include <hadrel_db/sync_outbox_triggers.hpp>
#include <hadrel_db/transaction.hpp>

#include <fmt/format.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

namespace hadrel::db {

namespace main_store_migration_detail {

// The process-wide extension slot; set once, read on every migration.
struct ExtensionSlot {
  std::mutex mutex;
  MainStoreSchemaStep step;  // guarded by mutex
};

ExtensionSlot& extension_slot() {
  static ExtensionSlot slot;
  return slot;
}

MainStoreSchemaStep registered_extension() {
  auto& slot = extension_slot();
  std::lock_guard lock(slot.mutex);
  return slot.step;
}

std::atomic<bool>& sync_outbox_triggers_enabled() {
  static std::atomic<bool> enabled{true};
  return enabled;
}

#define HADREL_MIGRATION_CHECK(expr)                                     \
  do {                                                                   \
    auto migration_step_ = (expr);                                       \
    if (!migration_step_) return std::unexpected(std::move(migration_step_.error())); \
  } while (false)

// The parts of the base schema: each table directly followed by its indexes,
// in the file's historical order.
std::span<const std::string_view> base_schema_parts() {
  static const std::string_view parts[] = {
      kWorkHandoffsDdl, kSessionsDdl, kSessionExecutionTargetsDdl, kSessionGroupPrefsDdl,
      kConversationMemoryDdl, kConversationSendReceiptsDdl, kMessagesDdl, kAgentRunsDdl,
      kPersonalExecSchemaSql, kRunEventsDdl, kRunPlansDdl, kRunCompletionActionsDdl, kToolExecutionsDdl,
      kRunWaitsDdl, kProvidersDdl, kSettingsDdl, kSecretVaultDdl, kApiKeysDdl, kDeveloperApiKeysDdl,
      kDeveloperApiUsageDdl, kMcpServersDdl, kConnectorConfigsDdl, kPermissionRulesDdl, kComputerUseAuditDdl,
      kSessionTodosDdl, kSessionContextUsageDdl, kSessionBranchStateDdl, kMessageParentsDdl,
      kRunInputQueueDdl, kTaskEvidenceSnapshotsDdl, kBrowserBridgeEventsDdl,
      kChannelPairingsDdl, kChannelPairingsLegacyV2Ddl, kChannelIngestEventsDdl,
      kChannelIngestEventsLegacyV2Ddl, kChannelReplyAuditsDdl, kChannelReplyItemsDdl,
      kChannelSyncArchivesDdl, kChannelWebhookLogsDdl, kChannelWebhookRecoveryAuditsDdl,
      kChannelConnectorSelfTestsDdl, kArtifactsDdl, kArtifactVersionsDdl, kScheduledTasksDdl,
      kScheduledTaskRunsDdl, kMeetingsDdl, kMeetingSegmentsDdl, kMeetingBookmarksDdl, kMeetingArtifactsDdl,
      kMeetingArtifactMessagesDdl, kMeetingTodosDdl, kAgentTasksDdl, kAgentTaskEventsDdl, kSubagentRunsDdl,
      kSubagentEventsDdl, kSessionPlansDdl, kRunFeedbackDdl, kSessionArtifactsDdl,
      kPluginSourcesDdl, kPluginInstallationsDdl, kPluginRevisionsDdl, kPluginActivationsDdl,
      kPluginOperationsDdl, kSchemaVersionDdl, kSyncOutboxDdl, kKbStoreBlobsDdl, kSyncBlobsDdl,
      kSyncBlobPartsDdl, kCloudUploadsDdl, kKbNodesDdl, kLlmUsageDailyDdl, kLlmUsageCallsDdl,
      kRemotePairedDevicesDdl,
  };
  return parts;
}

// The base schema, BEGIN ... COMMIT around every table and its indexes.
// Built on first need: a file that already holds the schema never needs it.
const std::string& base_schema_script() {
  static const std::string script = [] {
    std::string out = "BEGIN;\n";
    for (std::string_view part : base_schema_parts()) {
      out.append(part);
      out.append(";\n");  // an empty statement between parts is harmless
    }
    out.append("COMMIT;\n");
    return out;
  }();
  return script;
}

// Whether the file holds every table and index of the base schema already,
// so that the script's IF NOT EXISTS would skip every statement.
bool holds_base_schema(const SchemaObjects& present) {
  for (std::string_view part : base_schema_parts()) {
    if (!creates_nothing_new(present, part)) return false;
  }
  return true;
}

// Every added column, in the order files have always been upgraded.
const std::vector<std::string_view>& added_column_statements() {
  static const std::vector<std::string_view> statements = [] {
    const std::span<const std::string_view> groups[] = {
        kProvidersAddedColumns,         kPersonalExecAddedColumns,     kMessagesAddedColumns,
        kSessionsAddedColumns,          kScheduledTasksAddedColumns,   kScheduledTaskRunsAddedColumns,
        kArtifactsAddedColumns,         kChannelReplyAuditsAddedColumns, kChannelReplyItemsAddedColumns,
        kMeetingsAddedColumns,          kSessionsLateAddedColumns,     kMessagesLateAddedColumns,
        kDeveloperApiUsageAddedColumns, kLlmUsageCallsAddedColumns,    kSubagentRunsAddedColumns,
        kSubagentEventsAddedColumns,    kRunEventsAddedColumns,        kRunPlansAddedColumns,
        kAgentRunsAddedColumns,         kRunInputQueueAddedColumns,
    };
    std::vector<std::string_view> out;
    for (auto group : groups) out.insert(out.end(), group.begin(), group.end());
    return out;
  }();
  return statements;
}

// A script that carries its own BEGIN must not leave the connection inside the
// transaction when a statement in the middle fails.
DbStatus run_transactional_script(DbConnection& conn, std::string_view script) {
  auto done = db_execute_batch(conn, script);
  if (!done) db_rollback(conn);
  return done;
}

constexpr std::string_view kRunWaitsColumns =
    "wait_id, run_id, session_id, generation, kind, tool_execution_id, assistant_message_id, tool_call_id, "
    "action_sha256, request_json, continuation_json, response_json, resume_key, revision, fallback_json, "
    "deadline_at, status, lease_owner, lease_expires_at, cancel_reason_json, resolved_at, claimed_at, "
    "completed_at, created_at, updated_at";

// Files from before the 'completed' wait status carry a CHECK that refuses it;
// SQLite cannot alter a CHECK, so the table is rebuilt with its rows.
DbStatus repair_run_waits(DbConnection& conn) {
  auto row = conn.query_row("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = 'run_waits'");
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return {};
  auto definition = (*row)->get_string(0);
  if (!definition) return std::unexpected(std::move(definition.error()));
  if (definition->find("'completed'") != std::string::npos) return {};
  std::string script = fmt::format(
      "BEGIN;\nALTER TABLE run_waits RENAME TO run_waits_legacy_status;\n{};\n"
      "INSERT INTO run_waits ({}) SELECT {} FROM run_waits_legacy_status;\nDROP TABLE run_waits_legacy_status;\n",
      kRunWaitsTableSql, kRunWaitsColumns, kRunWaitsColumns);
  for (std::string_view index : kRunWaitsIndexStatements) script.append(fmt::format("{};\n", index));
  script.append("COMMIT;\n");
  return run_transactional_script(conn, script);
}

// Once per file, before the unique index exists: the oldest task of each
// definition gets the fingerprint, later duplicates keep NULL.
DbStatus backfill_scheduled_task_fingerprints(DbConnection& conn) {
  auto indexed = conn.query_row(
      "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name = 'idx_scheduled_tasks_fingerprint'");
  if (!indexed) return std::unexpected(std::move(indexed.error()));
  if (*indexed) {
    auto count = (*indexed)->get_i64(0);
    if (!count) return std::unexpected(std::move(count.error()));
    if (*count >= 1) return {};
  }
  auto taken_rows = conn.query_rows("SELECT fingerprint FROM scheduled_tasks WHERE fingerprint IS NOT NULL");
  if (!taken_rows) return std::unexpected(std::move(taken_rows.error()));
  std::unordered_set<std::string> taken;
  for (const DbRow& r : *taken_rows) {
    auto value = r.get_string(0);
    if (!value) return std::unexpected(std::move(value.error()));
    taken.insert(std::move(*value));
  }
  auto pending = conn.query_rows(
      "SELECT id, name, prompt, schedule_kind, schedule_config, work_dir, mode, model_tier, run_hints, "
      "target_session_id FROM scheduled_tasks WHERE fingerprint IS NULL ORDER BY created_at ASC, id ASC");
  if (!pending) return std::unexpected(std::move(pending.error()));
  for (const DbRow& r : *pending) {
    std::string text[5];
    for (std::size_t i : {0u, 1u, 2u, 3u, 4u}) {
      auto value = r.get_string(i);
      if (!value) return std::unexpected(std::move(value.error()));
      text[i] = std::move(*value);
    }
    auto mode = r.get_string(6);
    if (!mode) return std::unexpected(std::move(mode.error()));
    std::optional<std::string> optional_text[4];
    const std::size_t optional_positions[] = {5, 7, 8, 9};
    for (std::size_t k = 0; k < 4; ++k) {
      auto value = r.get_opt_string(optional_positions[k]);
      if (!value) return std::unexpected(std::move(value.error()));
      optional_text[k] = std::move(*value);
    }
    auto view = [](const std::optional<std::string>& v) {
      return v ? std::optional<std::string_view>(*v) : std::nullopt;
    };
    std::string fingerprint = scheduled_task_fingerprint(text[1], text[2], text[3], text[4], view(optional_text[0]),
                                                         *mode, view(optional_text[1]), view(optional_text[2]),
                                                         view(optional_text[3]));
    if (!taken.insert(fingerprint).second) continue;
    HADREL_MIGRATION_CHECK(
        conn.execute_with("UPDATE scheduled_tasks SET fingerprint = ? WHERE id = ?", fingerprint, text[0]));
  }
  return {};
}

// An index already in the catalogue is skipped: its IF NOT EXISTS would make
// the statement a no-op anyway.
DbStatus install_deferred_indexes(DbConnection& conn, const SchemaObjects& catalogue) {
  const std::string_view statements[] = {
      kIdxMessagesRunSql,
      kIdxMessagesSourceQueueSql,
      kIdxSubagentRunsRootSql,
      kIdxSessionsArchivedUpdatedSql,
      kIdxRunInputQueueOrderSql,
      kIdxArtifactsLogicalPathSql,
      kScheduledTasksFingerprintIndexSql,
  };
  for (std::string_view statement : statements) {
    if (creates_nothing_new(catalogue, statement)) continue;
    HADREL_MIGRATION_CHECK(db_execute(conn, statement));
  }
  return {};
}

DbStatus init_schema(DbConnection& conn) {
  // What the file holds at the start; objects are only ever added below, so
  // an object present now is still present when a later step asks.
  auto catalogue = SchemaObjects::read(conn);
  if (!catalogue) return std::unexpected(std::move(catalogue.error()));
  if (!holds_base_schema(*catalogue)) {
    HADREL_MIGRATION_CHECK(run_transactional_script(conn, base_schema_script()));
  }
  if (auto extension = registered_extension()) HADREL_MIGRATION_CHECK(extension(conn));
  HADREL_MIGRATION_CHECK(add_missing_columns(conn, added_column_statements()));
  HADREL_MIGRATION_CHECK(repair_run_waits(conn));
  HADREL_MIGRATION_CHECK(backfill_scheduled_task_fingerprints(conn));
  HADREL_MIGRATION_CHECK(install_deferred_indexes(conn, *catalogue));
  if (sync_outbox_triggers_enabled().load(std::memory_order_relaxed)) {
    HADREL_MIGRATION_CHECK(install_sync_outbox_triggers(conn));
  } else {
    HADREL_MIGRATION_CHECK(remove_sync_outbox_triggers(conn));
  }
  HADREL_MIGRATION_CHECK(migrate_channel_accounts_legacy_v2(conn));
  HADREL_MIGRATION_CHECK(migrate_cloud_uploads_to_kb_nodes(conn));
  return {};
}

#undef HADREL_MIGRATION_CHECK

}  // namespace main_store_migration_detail

DbResult<DbConnection> migrate_main_store(std::string_view path) {
  namespace d = main_store_migration_detail;
  auto conn = connect_shared_database(path);
  if (!conn) return std::unexpected(std::move(conn.error()));
  if (auto applied = apply_connection_pragmas(*conn); !applied) return std::unexpected(std::move(applied.error()));
  if (auto schema = d::init_schema(*conn); !schema) return std::unexpected(std::move(schema.error()));
  // Only a planner hint: its outcome never matters to the caller.
  (void)db_execute(*conn, "PRAGMA optimize");
  return std::move(*conn);
}

void register_main_store_schema_extension(MainStoreSchemaStep step) {
  auto& slot = main_store_migration_detail::extension_slot();
  std::lock_guard lock(slot.mutex);
  if (!slot.step) slot.step = std::move(step);
}

void set_sync_outbox_triggers_enabled(bool enabled) {
  main_store_migration_detail::sync_outbox_triggers_enabled().store(enabled, std::memory_order_relaxed);
}

}  // namespace hadrel::db
