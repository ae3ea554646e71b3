// Column readers by name shared by every row decoder of the repositories.
// Readers are pure functions of the row; thread-safe.
//
// Repository calls are blocking: every function of this library runs its SQL
// on the calling thread. Asynchronous callers run them on the blocking pool.
#pragma once

#include <hadrel_db/db_error.hpp>
#include <hadrel_db/row.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace hadrel::repos {

// Exact name first, then the first column equal ignoring ASCII case; else the
// Message error "no such column: <name>".
db::DbResult<std::size_t> row_column_by_name(const db::DbRow& row, std::string_view name);

// NULL gives the Message error "unexpected NULL for String".
db::DbResult<std::string> row_get_string_by_name(const db::DbRow& row, std::string_view name);
// NULL gives the Message error "unexpected NULL for i64".
db::DbResult<std::int64_t> row_get_i64_by_name(const db::DbRow& row, std::string_view name);
// NULL gives absent.
db::DbResult<std::optional<std::string>> row_get_opt_string_by_name(const db::DbRow& row, std::string_view name);
db::DbResult<std::optional<std::int64_t>> row_get_opt_i64_by_name(const db::DbRow& row, std::string_view name);

// Any non-zero integer is true.
db::DbResult<bool> row_get_bool_by_name(const db::DbRow& row, std::string_view name);

}  // namespace hadrel::repos
