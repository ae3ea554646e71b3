// Capture of session, message, artifact, meeting and knowledge-file changes
// into `sync_outbox` by triggers of the store itself. The migration either
// re-installs them on every open (upgrading old trigger bodies) or removes
// them and empties the outbox, as the process-wide switch says.
#pragma once

#include <array>
#include <string_view>

#include <hadrel_db/connection.hpp>
#include <hadrel_db/db_error.hpp>

namespace hadrel::db {

// The thirteen capture triggers, in the order both operations walk them.
extern const std::array<std::string_view, 13> kSyncOutboxTriggerNames;

// Drops and re-creates the thirteen triggers inside one savepoint; on any
// failure nothing is dropped or created and the error is returned.
DbStatus install_sync_outbox_triggers(DbConnection& conn);

// Drops the thirteen triggers and deletes every `sync_outbox` row inside one
// savepoint; on any failure nothing changes and the error is returned.
DbStatus remove_sync_outbox_triggers(DbConnection& conn);

}  // namespace hadrel::db
