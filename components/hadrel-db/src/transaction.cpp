#include <hadrel_db/transaction.hpp>

#include <atomic>

#include <fmt/format.h>

namespace hadrel::db {
namespace transaction_detail {

// Process-wide, never reset: savepoint names never repeat, across connections too.
std::atomic<std::uint64_t> savepoint_counter{1};

}  // namespace transaction_detail

// BEGIN, COMMIT and ROLLBACK run around every write: kept prepared in the
// connection's statement cache.
DbStatus db_commit(DbConnection& connection, bool finished) {
  auto ok = connection.execute_cached("COMMIT");
  if (!ok) {
    db_rollback(connection, finished);
    return std::unexpected(std::move(ok.error()));
  }
  return {};
}

void db_rollback(DbConnection& connection, bool finished) {
  if (finished) return;
  (void)connection.execute_cached("ROLLBACK");
}

DbResult<DbTransaction> DbTransaction::begin(DbConnection& connection) {
  if (auto ok = connection.execute_cached("BEGIN"); !ok) return std::unexpected(std::move(ok.error()));
  return DbTransaction(connection);
}

DbResult<DbTransaction> DbTransaction::begin_immediate(DbConnection& connection) {
  if (auto ok = connection.execute_cached("BEGIN IMMEDIATE"); !ok) return std::unexpected(std::move(ok.error()));
  return DbTransaction(connection);
}

DbTransaction::DbTransaction(DbTransaction&& other) noexcept
    : connection_(other.connection_), finished_(std::exchange(other.finished_, true)) {}

DbTransaction::~DbTransaction() {
  if (!finished_) db_rollback(*connection_, false);
}

DbStatus DbTransaction::commit() {
  const bool was_finished = std::exchange(finished_, true);
  if (was_finished) return {};
  return db_commit(*connection_, false);
}

void DbTransaction::rollback() {
  db_rollback(*connection_, std::exchange(finished_, true));
}

DbSavepoint::DbSavepoint(DbSavepoint&& other) noexcept
    : name_(std::move(other.name_)), connection_(other.connection_), finished_(std::exchange(other.finished_, true)) {}

DbSavepoint::~DbSavepoint() { db_savepoint_rollback(*this); }

DbResult<DbSavepoint> db_savepoint(DbConnection& connection) {
  const std::uint64_t n = transaction_detail::savepoint_counter.fetch_add(1);
  std::string name = fmt::format("hadrel_sp_{}", n);
  if (auto ok = connection.execute(fmt::format("SAVEPOINT {}", name)); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  return DbSavepoint(std::move(name), connection);
}

DbStatus db_savepoint_release(DbSavepoint savepoint) {
  auto ok = savepoint.connection().execute(fmt::format("RELEASE SAVEPOINT {}", savepoint.name()));
  if (!ok) return std::unexpected(std::move(ok.error()));  // the guard rolls back as it goes
  savepoint.finished_ = true;
  return {};
}

void db_savepoint_rollback(DbSavepoint& savepoint) {
  if (std::exchange(savepoint.finished_, true)) return;
  auto& connection = *savepoint.connection_;
  if (connection.execute(fmt::format("ROLLBACK TO SAVEPOINT {}", savepoint.name_))) {
    (void)connection.execute(fmt::format("RELEASE SAVEPOINT {}", savepoint.name_));
  }
}

}  // namespace hadrel::db
