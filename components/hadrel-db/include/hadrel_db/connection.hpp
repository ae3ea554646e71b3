// A connection to a database with the standard settings, the ways to open one,
// and the executors of SQL text on it. All calls block: see db_bridge.hpp.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <hadrel_db/db_cache.hpp>
#include <hadrel_db/db_error.hpp>
#include <hadrel_db/db_value.hpp>
#include <hadrel_db/row.hpp>
#include <hadrel_db/statement.hpp>

struct sqlite3;

namespace hadrel::db {

class DbStatementCache;

// Used by one thread at a time; an owner that shares it between threads keeps
// it behind its own lock. Different connections may be used in parallel.
class DbConnection {
 public:
  DbConnection(std::shared_ptr<SharedDatabase> database, sqlite3* handle) noexcept;
  DbConnection(DbConnection&&) noexcept;
  DbConnection& operator=(DbConnection&&) noexcept;
  ~DbConnection();

  sqlite3* handle() const noexcept { return handle_; }
  const std::shared_ptr<SharedDatabase>& shared_database() const noexcept { return database_; }

  // Runs one statement without parameters to its end; the rows it changed
  // (0 for statements that change none). More than one statement is an error.
  DbResult<std::uint64_t> execute(std::string_view sql);
  // The same with positional parameters (see DbStatement::query).
  DbResult<std::uint64_t> execute_params(std::string_view sql, DbParams params);
  // The same, converting each argument with to_db_param first; a failed
  // conversion is returned and nothing runs.
  template <class... Args>
  DbResult<std::uint64_t> execute_with(std::string_view sql, Args&&... args) {
    auto params = db_params(std::forward<Args>(args)...);
    if (!params) return std::unexpected(std::move(params.error()));
    return execute_params(sql, std::move(*params));
  }
  // Runs a script of statements separated by semicolons.
  DbStatus execute_batch(std::string_view sql);
  DbResult<DbStatement> prepare(std::string_view sql);
  // The statement for `sql` from this connection's cache of prepared
  // statements (at most 64, least recently used evicted), prepared on first
  // use. Only for fixed SQL texts that run again and again; values are bound,
  // never formatted into the text. See DbCachedStatement.
  DbResult<DbCachedStatement> prepare_cached(std::string_view sql);
  // execute_params / execute_with / query_row through the statement cache.
  DbResult<std::uint64_t> execute_cached(std::string_view sql, DbParams params = {});
  template <class... Args>
  DbResult<std::uint64_t> execute_cached_with(std::string_view sql, Args&&... args) {
    auto params = db_params(std::forward<Args>(args)...);
    if (!params) return std::unexpected(std::move(params.error()));
    return execute_cached(sql, std::move(*params));
  }
  DbResult<std::optional<DbRow>> query_row_cached(std::string_view sql, DbParams params = {});
  // Number of statements in the cache.
  std::size_t cached_statement_count() const noexcept;

  // All rows / the first row of a query with positional parameters.
  DbResult<std::vector<DbRow>> query_rows(std::string_view sql, DbParams params = {});
  DbResult<std::optional<DbRow>> query_row(std::string_view sql, DbParams params = {});

  // Row id of the last row inserted through this connection.
  std::int64_t last_insert_rowid() const noexcept;
  // Rows changed by the most recent INSERT, UPDATE or DELETE on this connection.
  std::uint64_t changes() const noexcept;
  // The main database's change counter: it moves with every commit, through
  // this connection or any other (those are seen once a read has taken its lock).
  std::optional<std::uint32_t> main_data_version() const noexcept;

 private:
  DbResult<DbStatement> prepare_with_flags(std::string_view sql, unsigned flags);
  // Finalizes the cached statements; done before the engine connection closes.
  void drop_statement_cache() noexcept;

  // Declared in this order: the engine connection closes before the database.
  std::shared_ptr<SharedDatabase> database_;
  sqlite3* handle_ = nullptr;                   // owned
  std::unique_ptr<DbStatementCache> statements_;  // created on first prepare_cached
};

// Opens `path` through the shared cache and applies the connection settings:
// busy timeout 5 s, then journal_mode=WAL, foreign_keys=ON, synchronous=NORMAL,
// cache_size=-8000, temp_store=MEMORY (each fatal), mmap_size=67108864,
// wal_autocheckpoint=1000, journal_size_limit=67108864 (failures ignored).
DbResult<DbConnection> open_db_connection(std::string_view path);
// A connection through the shared cache without the settings.
DbResult<DbConnection> connect_shared_database(std::string_view path);
DbStatus apply_connection_pragmas(DbConnection& connection);
// "PRAGMA <name>=<value>", rows discarded. `name` must be a fixed pragma name
// of the caller's, never outside input.
DbStatus set_connection_pragma(DbConnection& connection, std::string_view name, std::string_view value);
DbStatus set_connection_pragma_int(DbConnection& connection, std::string_view name, std::int32_t value);
DbStatus set_connection_pragma_64mib(DbConnection& connection, std::string_view name);
// Another connection on the same open database (in-memory data included); no settings.
DbResult<DbConnection> open_sibling_connection(const std::shared_ptr<SharedDatabase>& database);
// A new, empty, uncached in-memory database; no settings.
DbResult<DbConnection> open_memory_connection();
// Opens an existing file read-only, bypassing the cache; no lock wait, no settings.
DbResult<DbConnection> open_direct_db_connection(std::string_view path);

// The names the rest of the core calls these by.
inline DbResult<std::uint64_t> db_execute(DbConnection& connection, std::string_view sql) {
  return connection.execute(sql);
}
inline DbStatus db_execute_batch(DbConnection& connection, std::string_view sql) {
  return connection.execute_batch(sql);
}
inline DbResult<DbStatement> db_prepare(DbConnection& connection, std::string_view sql) {
  return connection.prepare(sql);
}
inline std::int64_t db_last_insert_rowid(const DbConnection& connection) { return connection.last_insert_rowid(); }

// Executors with N parameters; each argument goes through to_db_param.
template <std::size_t N, class... Args>
DbResult<std::uint64_t> db_execute_n_params(DbConnection& connection, std::string_view sql, Args&&... args) {
  static_assert(sizeof...(Args) == N, "wrong number of parameters for this executor");
  return connection.execute_with(sql, std::forward<Args>(args)...);
}
#define HADREL_DB_EXECUTOR(name, n)                                                          \
  template <class... Args>                                                                   \
  DbResult<std::uint64_t> name(DbConnection& connection, std::string_view sql, Args&&... args) { \
    return db_execute_n_params<n>(connection, sql, std::forward<Args>(args)...);             \
  }
HADREL_DB_EXECUTOR(db_execute_one_param, 1)
HADREL_DB_EXECUTOR(db_execute_two_params, 2)
HADREL_DB_EXECUTOR(db_execute_three_params, 3)
HADREL_DB_EXECUTOR(db_execute_four_params, 4)
HADREL_DB_EXECUTOR(db_execute_five_params, 5)
HADREL_DB_EXECUTOR(db_execute_params6, 6)
HADREL_DB_EXECUTOR(db_execute_seven_params, 7)
HADREL_DB_EXECUTOR(db_execute_eight_params, 8)
HADREL_DB_EXECUTOR(db_execute_nine_params, 9)
HADREL_DB_EXECUTOR(db_execute_ten_params, 10)
HADREL_DB_EXECUTOR(db_execute_eleven_params, 11)
HADREL_DB_EXECUTOR(db_execute_twelve_params, 12)
HADREL_DB_EXECUTOR(db_execute_thirteen_params, 13)
HADREL_DB_EXECUTOR(db_execute_fourteen_params, 14)
HADREL_DB_EXECUTOR(db_execute_fifteen_params, 15)
HADREL_DB_EXECUTOR(db_execute_sixteen_params, 16)
#undef HADREL_DB_EXECUTOR

}  // namespace hadrel::db
