// A prepared statement on one connection: binding by position and by name,
// stepping through its rows, executing it to the end.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <string_view>
#include <vector>

#include <hadrel_db/db_error.hpp>
#include <hadrel_db/db_value.hpp>
#include <hadrel_db/row.hpp>

struct sqlite3_stmt;

namespace hadrel::db {

class DbConnection;

// Belongs to one thread at a time, like its connection; must not outlive the
// connection it was prepared on.
class DbStatement {
 public:
  DbStatement(DbStatement&&) noexcept;
  DbStatement& operator=(DbStatement&&) noexcept;
  ~DbStatement();

  // Number of placeholders ("?", "?N", ":name", "@name", "$name").
  int parameter_count() const noexcept;
  // Binds one placeholder; positions start at 1. A position out of range is an
  // Sql error.
  DbStatus bind(int position, DbValue value);
  // Binds a named placeholder, the name written with its prefix (":id").
  // An unknown name is an Sql error "Invalid parameter name: <name>".
  DbStatus bind(std::string_view name, DbValue value);
  // Converts `arg` with to_db_param and binds it; a failed conversion is returned.
  template <class T>
  DbStatus bind_arg(int position, T&& arg) {
    auto param = to_db_param(std::forward<T>(arg));
    if (!param) return std::unexpected(std::move(param.error()));
    return bind(position, std::move(*param));
  }
  template <class T>
  DbStatus bind_arg(std::string_view name, T&& arg) {
    auto param = to_db_param(std::forward<T>(arg));
    if (!param) return std::unexpected(std::move(param.error()));
    return bind(name, std::move(*param));
  }

  // Starts the statement afresh with exactly these positional values: resets
  // it, clears every binding and binds values[i] to position i + 1. A count that
  // differs from parameter_count() is an Sql error and runs nothing.
  DbStatus query(DbParams params);
  // Rewinds to the first row; bindings stay.
  void reset() noexcept;
  // Sets every binding back to NULL.
  void clear_bindings() noexcept;

  // The next row as an owned snapshot, or absent at the end of the rows.
  DbResult<std::optional<DbRow>> next_row();
  // The remaining rows, in order; the first failure fails the whole read.
  DbResult<std::vector<DbRow>> all_rows();
  // Runs the statement to its end, discarding rows; the rows it changed.
  DbResult<std::uint64_t> execute();

  // Column names of the result, shared by all rows it yields.
  const std::shared_ptr<const DbColumnNames>& columns() const noexcept { return columns_; }
  sqlite3_stmt* handle() const noexcept { return stmt_; }

 private:
  friend class DbConnection;
  explicit DbStatement(sqlite3_stmt* stmt);
  DbError last_error(int rc) const;
  // Takes the column names afresh when the engine has recompiled the
  // statement after a schema change (a cached "SELECT *" may gain columns).
  void refresh_columns_if_recompiled();

  // The engine handle is read from the statement itself, so a statement kept
  // by its connection's cache stays valid when the connection object moves.
  sqlite3_stmt* stmt_ = nullptr;  // owned, finalized on destruction
  std::shared_ptr<const DbColumnNames> columns_;
  int compiled_count_ = 0;  // the engine's recompile count when columns_ was taken
  bool done_ = false;       // stepped to the end since the last reset
};

// A statement borrowed from its connection's cache (DbConnection::prepare_cached).
// On destruction it is reset and its bindings cleared, and the cache may hand it
// out again. When the cached statement is already borrowed (nested use of the
// same text) or the cache is full of borrowed statements, it holds a one-off
// statement instead, finalized on destruction. Must not outlive its connection.
class DbCachedStatement {
 public:
  DbCachedStatement(DbCachedStatement&& other) noexcept;
  DbCachedStatement& operator=(DbCachedStatement&&) = delete;
  ~DbCachedStatement();

  DbStatement& operator*() const noexcept { return *statement_; }
  DbStatement* operator->() const noexcept { return statement_; }
  // True when the statement came from the cache rather than a one-off prepare.
  bool from_cache() const noexcept { return in_use_ != nullptr; }

 private:
  friend class DbConnection;
  DbCachedStatement(DbStatement& borrowed, bool& in_use) noexcept : statement_(&borrowed), in_use_(&in_use) {}
  explicit DbCachedStatement(DbStatement owned) : owned_(std::move(owned)), statement_(&*owned_) {}

  std::optional<DbStatement> owned_;
  DbStatement* statement_ = nullptr;
  bool* in_use_ = nullptr;  // the cache entry's borrowed flag; null for a one-off statement
};

// The text of column 1 of every row of `statement` (run without parameters),
// in order; used with "PRAGMA table_info(<table>)".
DbResult<std::vector<std::string>> db_collect_name_column(DbStatement& statement);

}  // namespace hadrel::db
