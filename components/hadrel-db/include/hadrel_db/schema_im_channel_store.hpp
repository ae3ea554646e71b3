#pragma once

// The IM channel component's own tables in the main store (accounts, auth
// operations, host pairings, session bindings, dedupe, reply contexts, run
// reply targets, shadow events, migration conflicts, deliveries and their
// items) and the schema step that creates and upgrades them.

#include <set>
#include <string>
#include <string_view>

#include <hadrel_db/connection.hpp>
#include <hadrel_db/db_error.hpp>

namespace hadrel::db {

// Creation script of the eleven tables and ten indexes, in creation order;
// every statement IF NOT EXISTS, so it runs in full on every migration.
extern const std::string_view kImChannelStoreSql;

// The names of the table's columns ("PRAGMA table_info"); empty when the table
// does not exist. `table` is written into the statement: pass only fixed names.
DbResult<std::set<std::string>> table_column_names(DbConnection& conn, std::string_view table);

// The IM channel component's schema step, run by the main store migration
// right after the base script: renames and adds the columns that older stores
// lack, runs the creation script, and carries over the host pairings of an
// earlier table. Idempotent; returns the first error, keeping the statements
// already executed. Runs outside any explicit transaction.
DbStatus migrate_im_channel_schema(DbConnection& conn);

}  // namespace hadrel::db
