#include "engine_error.hpp"

#include <sqlite3.h>

namespace hadrel::db::engine_error_detail {

DbEngineError engine_error_of(sqlite3* db, int rc) {
  DbEngineError out;
  out.code = rc;
  // The connection's message describes its last failure; only trust it when it
  // is about the same failure we were handed.
  if (db != nullptr && (sqlite3_errcode(db) & 0xff) == (rc & 0xff)) {
    out.code = sqlite3_extended_errcode(db);
    out.message = sqlite3_errmsg(db);
    out.system_errno = sqlite3_system_errno(db);
  } else {
    out.message = sqlite3_errstr(rc);
  }
  return out;
}

DbError map_engine_error(sqlite3* db, int rc) { return db_error_from_engine(engine_error_of(db, rc)); }

}  // namespace hadrel::db::engine_error_detail
