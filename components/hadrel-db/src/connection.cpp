#include <hadrel_db/connection.hpp>

#include <sqlite3.h>

#include <hadrel_db/db_bridge.hpp>

#include "engine_error.hpp"
#include "statement_cache.hpp"

namespace hadrel::db {
namespace connection_detail {

// One engine connection on `database`, opened the way the database was.
DbResult<DbConnection> connect_to(const std::shared_ptr<SharedDatabase>& database) {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(database->open_name().c_str(), &db, database->open_flags(), nullptr);
  if (rc != SQLITE_OK) {
    DbError err = engine_error_detail::map_engine_error(db, rc);
    sqlite3_close_v2(db);
    return std::unexpected(std::move(err));
  }
  sqlite3_extended_result_codes(db, 1);
  return DbConnection(database, db);
}

}  // namespace connection_detail

DbConnection::DbConnection(std::shared_ptr<SharedDatabase> database, sqlite3* handle) noexcept
    : database_(std::move(database)), handle_(handle) {}

DbConnection::DbConnection(DbConnection&& other) noexcept
    : database_(std::move(other.database_)),
      handle_(std::exchange(other.handle_, nullptr)),
      statements_(std::move(other.statements_)) {}

DbConnection& DbConnection::operator=(DbConnection&& other) noexcept {
  if (this != &other) {
    drop_statement_cache();
    if (handle_ != nullptr) sqlite3_close_v2(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
    statements_ = std::move(other.statements_);
    database_ = std::move(other.database_);
  }
  return *this;
}

DbConnection::~DbConnection() {
  drop_statement_cache();
  if (handle_ != nullptr) sqlite3_close_v2(handle_);
}

void DbConnection::drop_statement_cache() noexcept { statements_.reset(); }

DbResult<DbStatement> DbConnection::prepare(std::string_view sql) { return prepare_with_flags(sql, 0); }

DbResult<DbCachedStatement> DbConnection::prepare_cached(std::string_view sql) {
  if (!statements_) statements_ = std::make_unique<DbStatementCache>();
  if (auto* entry = statements_->find(sql); entry != nullptr) {
    if (!entry->borrowed) {
      entry->borrowed = true;
      return DbCachedStatement(entry->statement, entry->borrowed);
    }
    // Already borrowed by an outer caller (nested use of the same text): a one-off.
    auto statement = prepare_with_flags(sql, 0);
    if (!statement) return std::unexpected(std::move(statement.error()));
    return DbCachedStatement(std::move(*statement));
  }
  // Long-lived statements: the engine keeps them out of its short-lived lookaside memory.
  auto statement = prepare_with_flags(sql, SQLITE_PREPARE_PERSISTENT);
  if (!statement) return std::unexpected(std::move(statement.error()));
  auto* entry = statements_->insert(sql, std::move(*statement));
  if (entry == nullptr) return DbCachedStatement(std::move(*statement));  // every entry borrowed
  entry->borrowed = true;
  return DbCachedStatement(entry->statement, entry->borrowed);
}

// Each call below is one job where it may block (run_db_call), never one per step of it.
DbResult<std::uint64_t> DbConnection::execute_cached(std::string_view sql, DbParams params) {
  return run_db_call([&]() -> DbResult<std::uint64_t> {
    auto statement = prepare_cached(sql);
    if (!statement) return std::unexpected(std::move(statement.error()));
    if (auto ok = (*statement)->query(std::move(params)); !ok) return std::unexpected(std::move(ok.error()));
    return (*statement)->execute();
  });
}

DbResult<std::optional<DbRow>> DbConnection::query_row_cached(std::string_view sql, DbParams params) {
  return run_db_call([&]() -> DbResult<std::optional<DbRow>> {
    auto statement = prepare_cached(sql);
    if (!statement) return std::unexpected(std::move(statement.error()));
    if (auto ok = (*statement)->query(std::move(params)); !ok) return std::unexpected(std::move(ok.error()));
    return (*statement)->next_row();
  });
}

std::size_t DbConnection::cached_statement_count() const noexcept { return statements_ ? statements_->size() : 0; }

DbResult<DbStatement> DbConnection::prepare_with_flags(std::string_view sql, unsigned flags) {
  return run_db_call([&]() -> DbResult<DbStatement> {
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    const int rc = sqlite3_prepare_v3(handle_, sql.data(), static_cast<int>(sql.size()), flags, &stmt, &tail);
    if (rc != SQLITE_OK) return std::unexpected(engine_error_detail::map_engine_error(handle_, rc));
    if (stmt == nullptr) return std::unexpected(DbError::sql("empty SQL statement"));
    DbStatement statement(stmt);
    // Only the first statement would run: refuse the text rather than drop the rest.
    const char* end = sql.data() + sql.size();
    if (tail != nullptr && tail < end) {
      sqlite3_stmt* next = nullptr;
      const int rc2 = sqlite3_prepare_v2(handle_, tail, static_cast<int>(end - tail), &next, nullptr);
      if (next != nullptr) {
        sqlite3_finalize(next);
        return std::unexpected(DbError::sql("multiple statements provided; run scripts with execute_batch"));
      }
      if (rc2 != SQLITE_OK) return std::unexpected(engine_error_detail::map_engine_error(handle_, rc2));
    }
    return statement;
  });
}

DbResult<std::uint64_t> DbConnection::execute(std::string_view sql) { return execute_params(sql, {}); }

DbResult<std::uint64_t> DbConnection::execute_params(std::string_view sql, DbParams params) {
  return run_db_call([&]() -> DbResult<std::uint64_t> {
    auto statement = prepare(sql);
    if (!statement) return std::unexpected(std::move(statement.error()));
    if (auto ok = statement->query(std::move(params)); !ok) return std::unexpected(std::move(ok.error()));
    return statement->execute();
  });
}

DbStatus DbConnection::execute_batch(std::string_view sql) {
  const std::string script(sql);
  return run_db_call([&]() -> DbStatus {
    const int rc = sqlite3_exec(handle_, script.c_str(), nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return std::unexpected(engine_error_detail::map_engine_error(handle_, rc));
    return {};
  });
}

DbResult<std::vector<DbRow>> DbConnection::query_rows(std::string_view sql, DbParams params) {
  return run_db_call([&]() -> DbResult<std::vector<DbRow>> {
    auto statement = prepare(sql);
    if (!statement) return std::unexpected(std::move(statement.error()));
    if (auto ok = statement->query(std::move(params)); !ok) return std::unexpected(std::move(ok.error()));
    return statement->all_rows();
  });
}

DbResult<std::optional<DbRow>> DbConnection::query_row(std::string_view sql, DbParams params) {
  return run_db_call([&]() -> DbResult<std::optional<DbRow>> {
    auto statement = prepare(sql);
    if (!statement) return std::unexpected(std::move(statement.error()));
    if (auto ok = statement->query(std::move(params)); !ok) return std::unexpected(std::move(ok.error()));
    return statement->next_row();
  });
}

std::int64_t DbConnection::last_insert_rowid() const noexcept { return sqlite3_last_insert_rowid(handle_); }

std::uint64_t DbConnection::changes() const noexcept { return static_cast<std::uint64_t>(sqlite3_changes64(handle_)); }

std::optional<std::uint32_t> DbConnection::main_data_version() const noexcept {
  unsigned int version = 0;
  if (sqlite3_file_control(handle_, "main", SQLITE_FCNTL_DATA_VERSION, &version) != SQLITE_OK) return std::nullopt;
  return static_cast<std::uint32_t>(version);
}

DbResult<DbConnection> connect_shared_database(std::string_view path) {
  auto database = open_shared_database(path);
  if (!database) return std::unexpected(std::move(database.error()));
  return run_db_call([&] { return connection_detail::connect_to(*database); });
}

DbResult<DbConnection> open_db_connection(std::string_view path) {
  // One blocking job for the open and its settings: from a runtime worker each
  // pragma would otherwise be two hops of its own.
  return run_db_call([&]() -> DbResult<DbConnection> {
    auto connection = connect_shared_database(path);
    if (!connection) return connection;
    if (auto ok = apply_connection_pragmas(*connection); !ok) return std::unexpected(std::move(ok.error()));
    return connection;
  });
}

DbResult<DbConnection> open_sibling_connection(const std::shared_ptr<SharedDatabase>& database) {
  return run_db_call([&] { return connection_detail::connect_to(database); });
}

DbResult<DbConnection> open_memory_connection() { return connect_shared_database(":memory:"); }

DbResult<DbConnection> open_direct_db_connection(std::string_view path) {
  // Read-only and without create: the callers only read files they know exist.
  const int flags = SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX;
  std::string name(path);
  auto database = std::make_shared<SharedDatabase>(SharedDatabase::Parts{name, name, flags, false, nullptr});
  return run_db_call([&] { return connection_detail::connect_to(database); });
}

}  // namespace hadrel::db
