#include <hadrel_db/write_scope.hpp>

#include <utility>

#include <sqlite3.h>

namespace hadrel::db {

bool db_in_transaction(const DbConnection& conn) noexcept { return sqlite3_get_autocommit(conn.handle()) == 0; }

DbResult<DbWriteScope> DbWriteScope::open(DbConnection& conn) {
  if (db_in_transaction(conn)) {
    auto savepoint = db_savepoint(conn);
    if (!savepoint) return std::unexpected(std::move(savepoint.error()));
    return DbWriteScope(conn, std::move(*savepoint));
  }
  if (auto begun = conn.execute_cached("BEGIN IMMEDIATE"); !begun) return std::unexpected(std::move(begun.error()));
  return DbWriteScope(conn, std::nullopt);
}

DbWriteScope::DbWriteScope(DbWriteScope&& other) noexcept
    : conn_(other.conn_), savepoint_(std::move(other.savepoint_)), finished_(std::exchange(other.finished_, true)) {}

DbWriteScope::~DbWriteScope() {
  if (finished_) return;
  if (savepoint_) {
    db_savepoint_rollback(*savepoint_);
  } else {
    db_rollback(*conn_);
  }
}

DbStatus DbWriteScope::commit() {
  finished_ = true;
  if (savepoint_) {
    DbSavepoint savepoint = std::move(*savepoint_);
    savepoint_.reset();
    return db_savepoint_release(std::move(savepoint));
  }
  return db_commit(*conn_);
}

}  // namespace hadrel::db
