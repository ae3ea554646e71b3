// One-way moves of legacy main-store data, run at the end of every migration.
// Each is written so that a second run finds nothing left to do.
#pragma once

#include <hadrel_db/connection.hpp>
#include <hadrel_db/db_error.hpp>

namespace hadrel::db {

// Gives qq/wecom channel sessions without an account the account
// "legacy:<connector>", then copies first-form channel pairings and ingest
// records into their account-keyed tables (INSERT OR IGNORE), in one
// transaction. Rolled back as a whole on failure.
DbStatus migrate_channel_accounts_legacy_v2(DbConnection& conn);

// Moves `cloud_uploads` rows into `kb_nodes` as root file nodes in link mode,
// deleting a source row only once its node is verified in place. Conflicting
// rows stay and are retried on the next open; a table of unrecognised shape is
// left untouched. Rolled back as a whole on failure.
DbStatus migrate_cloud_uploads_to_kb_nodes(DbConnection& conn);

}  // namespace hadrel::db
