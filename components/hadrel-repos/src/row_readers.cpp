#include <hadrel_repos/row_readers.hpp>

#include <fmt/format.h>

namespace hadrel::repos {

namespace row_readers_detail {

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace row_readers_detail

db::DbResult<std::size_t> row_column_by_name(const db::DbRow& row, std::string_view name) {
  if (auto exact = row.column_position(name)) return *exact;
  const auto& names = row.column_names();
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (row_readers_detail::equals_ignoring_ascii_case(names[i], name)) return i;
  }
  return std::unexpected(db::DbError::message(fmt::format("no such column: {}", name)));
}

db::DbResult<std::string> row_get_string_by_name(const db::DbRow& row, std::string_view name) {
  auto pos = row_column_by_name(row, name);
  if (!pos) return std::unexpected(std::move(pos.error()));
  return row.get_string(*pos);
}

db::DbResult<std::int64_t> row_get_i64_by_name(const db::DbRow& row, std::string_view name) {
  auto pos = row_column_by_name(row, name);
  if (!pos) return std::unexpected(std::move(pos.error()));
  return row.get_i64(*pos);
}

db::DbResult<std::optional<std::string>> row_get_opt_string_by_name(const db::DbRow& row, std::string_view name) {
  auto pos = row_column_by_name(row, name);
  if (!pos) return std::unexpected(std::move(pos.error()));
  return row.get_opt_string(*pos);
}

db::DbResult<std::optional<std::int64_t>> row_get_opt_i64_by_name(const db::DbRow& row, std::string_view name) {
  auto pos = row_column_by_name(row, name);
  if (!pos) return std::unexpected(std::move(pos.error()));
  return row.get_opt_i64(*pos);
}

db::DbResult<bool> row_get_bool_by_name(const db::DbRow& row, std::string_view name) {
  auto value = row_get_i64_by_name(row, name);
  if (!value) return std::unexpected(std::move(value.error()));
  return *value != 0;
}

}  // namespace hadrel::repos
