// Reading a failure out of the engine and mapping it onto DbError.
#pragma once

#include <hadrel_db/db_error.hpp>

struct sqlite3;

namespace hadrel::db::engine_error_detail {

// The failure `rc` of the last call on `db` (db may be null).
DbEngineError engine_error_of(sqlite3* db, int rc);
DbError map_engine_error(sqlite3* db, int rc);

}  // namespace hadrel::db::engine_error_detail
