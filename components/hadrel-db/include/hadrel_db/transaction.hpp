// Grouping statements on one connection: plain transactions and nested
// savepoints with process-unique names, each with a guard that rolls back.
#pragma once

#include <string>

#include <hadrel_db/connection.hpp>
#include <hadrel_db/db_error.hpp>

namespace hadrel::db {

// "COMMIT"; when it fails, rolls back (db_rollback) and returns the COMMIT error,
// so the connection is never left inside the transaction.
DbStatus db_commit(DbConnection& connection, bool finished = false);
// "ROLLBACK" unless `finished`; its own failure is ignored.
void db_rollback(DbConnection& connection, bool finished = false);

// Guard of a transaction opened with "BEGIN": rolls back when dropped without a
// successful commit. Belongs to the thread using its connection.
class DbTransaction {
 public:
  static DbResult<DbTransaction> begin(DbConnection& connection);
  // "BEGIN IMMEDIATE": takes the write lock up front, so a read-modify-write
  // inside cannot lose a concurrent writer's change.
  static DbResult<DbTransaction> begin_immediate(DbConnection& connection);
  DbTransaction(DbTransaction&& other) noexcept;
  DbTransaction& operator=(DbTransaction&&) = delete;
  ~DbTransaction();

  // db_commit; afterwards the transaction has ended either way.
  DbStatus commit();
  void rollback();
  DbConnection& connection() const noexcept { return *connection_; }

 private:
  explicit DbTransaction(DbConnection& connection) : connection_(&connection) {}
  DbConnection* connection_;
  bool finished_ = false;
};

// Guard of an open savepoint named "hadrel_sp_<n>" (n from a process-wide
// counter starting at 1). Dropped unfinished, it rolls back to the savepoint
// and releases it, ignoring errors. Belongs to the thread using its connection.
class DbSavepoint {
 public:
  DbSavepoint(DbSavepoint&& other) noexcept;
  DbSavepoint& operator=(DbSavepoint&&) = delete;
  ~DbSavepoint();

  const std::string& name() const noexcept { return name_; }
  DbConnection& connection() const noexcept { return *connection_; }
  bool finished() const noexcept { return finished_; }

 private:
  friend DbResult<DbSavepoint> db_savepoint(DbConnection& connection);
  friend DbStatus db_savepoint_release(DbSavepoint savepoint);
  friend void db_savepoint_rollback(DbSavepoint& savepoint);
  DbSavepoint(std::string name, DbConnection& connection) : name_(std::move(name)), connection_(&connection) {}

  std::string name_;
  DbConnection* connection_;
  bool finished_ = false;
};

// "SAVEPOINT hadrel_sp_<n>".
DbResult<DbSavepoint> db_savepoint(DbConnection& connection);
// "RELEASE SAVEPOINT <name>"; on failure the savepoint is rolled back and the
// RELEASE error returned.
DbStatus db_savepoint_release(DbSavepoint savepoint);
// "ROLLBACK TO SAVEPOINT <name>" then "RELEASE SAVEPOINT <name>", errors ignored;
// does nothing when the savepoint has finished. Marks it finished.
void db_savepoint_rollback(DbSavepoint& savepoint);

}  // namespace hadrel::db
