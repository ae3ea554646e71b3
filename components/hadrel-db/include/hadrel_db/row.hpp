// An owned snapshot of one result row and the readers of its columns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <hadrel_db/db_error.hpp>
#include <hadrel_db/db_value.hpp>

namespace hadrel::db {

// The column names of one query, shared by every row it yields.
struct DbColumnNames {
  std::vector<std::string> names;                     // in column order
  std::unordered_map<std::string, std::size_t> index;  // a repeated name maps to its last position

  static std::shared_ptr<const DbColumnNames> make(std::vector<std::string> names);
};

// Independent of the connection: may be kept, copied and moved to other threads.
class DbRow {
 public:
  DbRow() = default;
  DbRow(std::vector<DbValue> values, std::shared_ptr<const DbColumnNames> columns)
      : values_(std::move(values)), columns_(std::move(columns)) {}

  const std::vector<DbValue>& values() const noexcept { return values_; }
  std::size_t size() const noexcept { return values_.size(); }
  // Column names in order (empty when the row was built without names).
  const std::vector<std::string>& column_names() const noexcept;
  // Position of the column with exactly this name (the last one when repeated).
  std::optional<std::size_t> column_position(std::string_view name) const;

  // Readers by position, as db_row_get_* below.
  DbResult<std::string> get_string(std::size_t position) const;
  DbResult<std::optional<std::string>> get_opt_string(std::size_t position) const;
  DbResult<std::int64_t> get_i64(std::size_t position) const;
  DbResult<std::optional<std::int64_t>> get_opt_i64(std::size_t position) const;

 private:
  std::vector<DbValue> values_;
  std::shared_ptr<const DbColumnNames> columns_;
};

// position, or Message "column index <p> out of bounds (len=<n>)".
DbResult<std::size_t> db_column_index(const std::vector<DbValue>& values, std::size_t position);

DbResult<std::string> db_row_get_string(const std::vector<DbValue>& values, std::size_t position);
DbResult<std::optional<std::string>> db_row_get_opt_string(const std::vector<DbValue>& values, std::size_t position);
DbResult<std::int64_t> db_row_get_i64(const std::vector<DbValue>& values, std::size_t position);
DbResult<std::optional<std::int64_t>> db_row_get_opt_i64(const std::vector<DbValue>& values, std::size_t position);

// The texts in order, or the first error.
DbResult<std::vector<std::string>> db_collect_strings(std::vector<DbResult<std::string>> items);

}  // namespace hadrel::db
