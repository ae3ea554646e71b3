// The fifteen personal-execution tables of the main store: requests a cloud
// authority addresses to this machine, the local runs that carry them, the
// event and artifact streams sent back, controls, and the outgoing outbox.
// Every table is keyed by the request identity (authority, target, request).
#pragma once

#include <array>
#include <string_view>

namespace hadrel::db {

// CREATE TABLE / CREATE INDEX IF NOT EXISTS statements, each table followed by
// its indexes, in the order they take in the main store's base script. No
// BEGIN/COMMIT: the base script wraps the whole schema in one transaction.
extern const std::string_view kPersonalExecSchemaSql;

// The ten columns added to files created before they existed, one
// ALTER TABLE ... ADD COLUMN each, in the order the migration runs them. On an
// up-to-date file each fails with a duplicate-column error, which the
// migration treats as done.
extern const std::array<std::string_view, 10> kPersonalExecAddedColumns;

}  // namespace hadrel::db
