#pragma once

// Main-store tables of plugin persistence (sources, installations, revisions,
// workspace activations, operations), the cloud-sync outbox with its blob
// lists, the legacy flat list of uploaded knowledge files and the local
// knowledge tree that replaced it.

#include <array>
#include <string_view>

#include <hadrel_db/connection.hpp>
#include <hadrel_db/db_error.hpp>

namespace hadrel::db {

// CREATE TABLE / CREATE INDEX IF NOT EXISTS statements, each table followed by
// its indexes. No BEGIN/COMMIT: the base script wraps the whole schema.
extern const std::string_view kPluginSourcesDdl;
extern const std::string_view kPluginInstallationsDdl;
extern const std::string_view kPluginRevisionsDdl;
extern const std::string_view kPluginActivationsDdl;
extern const std::string_view kPluginOperationsDdl;
extern const std::string_view kSyncOutboxDdl;
extern const std::string_view kKbStoreBlobsDdl;
extern const std::string_view kSyncBlobsDdl;
extern const std::string_view kSyncBlobPartsDdl;
extern const std::string_view kCloudUploadsDdl;
extern const std::string_view kKbNodesDdl;

// The plugin tables, in base-script order.
extern const std::array<std::string_view, 5> kPluginTableDdls;
// The sync and knowledge tables, in base-script order; in the base script they
// follow `schema_version`, which follows the plugin tables.
extern const std::array<std::string_view, 6> kSyncKnowledgeTableDdls;

// Creates the plugin tables, then the sync and knowledge tables, with their
// indexes; all or nothing, and a no-op for what already exists. Safe inside or
// outside a transaction. None of these tables has added columns or deferred
// indexes.
DbResult<void> create_plugins_sync_tables(DbConnection& conn);

}  // namespace hadrel::db
