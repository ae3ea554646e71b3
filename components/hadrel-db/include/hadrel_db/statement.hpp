// A prepared statement on one connection: binding by position and by name,
// stepping through its rows, executing it to the end.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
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
  DbStatement(DbConnection& connection, sqlite3_stmt* stmt);
  DbError last_error(int rc) const;

  DbConnection* connection_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;  // owned, finalized on destruction
  std::shared_ptr<const DbColumnNames> columns_;
  bool done_ = false;  // stepped to the end since the last reset
};

// The text of column 1 of every row of `statement` (run without parameters),
// in order; used with "PRAGMA table_info(<table>)".
DbResult<std::vector<std::string>> db_collect_name_column(DbStatement& statement);

}  // namespace hadrel::db
