// Opening the main store `hadrel.sqlite`: every open brings the file's schema
// up to the current layout. There is no stored schema number; every step is
// safe to repeat, and a step whose objects the file's catalogue already holds
// is skipped, so an up-to-date file is only read.
//
// Blocking: runs its SQL on the calling thread (see db_bridge.hpp); asynchronous
// callers run it on the blocking pool.
#pragma once

#include <hadrel_db/connection.hpp>
#include <hadrel_db/db_error.hpp>

#include <functional>
#include <string_view>

namespace hadrel::db {

// A schema step of another component that shares the main store file.
using MainStoreSchemaStep = std::function<DbStatus(DbConnection&)>;

// Opens a connection to the main store at `path`, applies the connection
// settings, creates or upgrades the whole schema and returns the connection.
// On failure the connection is released and the first failing step's error is
// returned unchanged. Safe to call from several threads for the same file.
DbResult<DbConnection> migrate_main_store(std::string_view path);

// Stores the process-wide schema extension step, run after the base script on
// every migration. The first registration wins; later ones are ignored.
// Thread-safe.
void register_main_store_schema_extension(MainStoreSchemaStep step);

// Selects whether each migration installs the sync-outbox capture triggers
// (true, the initial value) or removes them and empties the outbox. Set at
// boot before the first open. Thread-safe (a relaxed atomic store).
void set_sync_outbox_triggers_enabled(bool enabled);

}  // namespace hadrel::db
