// One write unit on a connection that may already be inside a transaction:
// "BEGIN IMMEDIATE" when it is not (the write lock is taken before any read,
// so a read-modify-write cannot lose another connection's change), a savepoint
// when it is. Rolls back when dropped uncommitted. Belongs to the thread using
// its connection.
#pragma once

#include <optional>

#include <hadrel_db/connection.hpp>
#include <hadrel_db/db_error.hpp>
#include <hadrel_db/transaction.hpp>

namespace hadrel::db {

// True while a transaction (or savepoint) is open on the connection.
bool db_in_transaction(const DbConnection& conn) noexcept;

class DbWriteScope {
 public:
  static DbResult<DbWriteScope> open(DbConnection& conn);
  DbWriteScope(DbWriteScope&& other) noexcept;
  DbWriteScope& operator=(DbWriteScope&&) = delete;
  ~DbWriteScope();

  DbStatus commit();

 private:
  DbWriteScope(DbConnection& conn, std::optional<DbSavepoint> savepoint)
      : conn_(&conn), savepoint_(std::move(savepoint)) {}

  DbConnection* conn_;
  std::optional<DbSavepoint> savepoint_;
  bool finished_ = false;
};

}  // namespace hadrel::db
