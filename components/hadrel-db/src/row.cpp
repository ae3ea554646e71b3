#include <hadrel_db/row.hpp>

#include <fmt/format.h>

namespace hadrel::db {

std::shared_ptr<const DbColumnNames> DbColumnNames::make(std::vector<std::string> names) {
  auto out = std::make_shared<DbColumnNames>();
  out->index.reserve(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) out->index.insert_or_assign(names[i], i);
  out->names = std::move(names);
  return out;
}

const std::vector<std::string>& DbRow::column_names() const noexcept {
  static const std::vector<std::string> kNone;
  return columns_ ? columns_->names : kNone;
}

std::optional<std::size_t> DbRow::column_position(std::string_view name) const {
  if (!columns_) return std::nullopt;
  auto it = columns_->index.find(std::string(name));
  if (it == columns_->index.end()) return std::nullopt;
  return it->second;
}

DbResult<std::string> DbRow::get_string(std::size_t position) const { return db_row_get_string(values_, position); }
DbResult<std::optional<std::string>> DbRow::get_opt_string(std::size_t position) const {
  return db_row_get_opt_string(values_, position);
}
DbResult<std::int64_t> DbRow::get_i64(std::size_t position) const { return db_row_get_i64(values_, position); }
DbResult<std::optional<std::int64_t>> DbRow::get_opt_i64(std::size_t position) const {
  return db_row_get_opt_i64(values_, position);
}

DbResult<std::size_t> db_column_index(const std::vector<DbValue>& values, std::size_t position) {
  if (position >= values.size()) {
    return std::unexpected(
        DbError::message(fmt::format("column index {} out of bounds (len={})", position, values.size())));
  }
  return position;
}

DbResult<std::string> db_row_get_string(const std::vector<DbValue>& values, std::size_t position) {
  auto i = db_column_index(values, position);
  if (!i) return std::unexpected(std::move(i.error()));
  return db_value_to_string(values[*i]);
}

DbResult<std::optional<std::string>> db_row_get_opt_string(const std::vector<DbValue>& values, std::size_t position) {
  auto i = db_column_index(values, position);
  if (!i) return std::unexpected(std::move(i.error()));
  return db_value_to_opt_string(values[*i]);
}

DbResult<std::int64_t> db_row_get_i64(const std::vector<DbValue>& values, std::size_t position) {
  auto i = db_column_index(values, position);
  if (!i) return std::unexpected(std::move(i.error()));
  return db_value_to_i64(values[*i]);
}

DbResult<std::optional<std::int64_t>> db_row_get_opt_i64(const std::vector<DbValue>& values, std::size_t position) {
  auto i = db_column_index(values, position);
  if (!i) return std::unexpected(std::move(i.error()));
  return db_value_to_opt_i64(values[*i]);
}

DbResult<std::vector<std::string>> db_collect_strings(std::vector<DbResult<std::string>> items) {
  std::vector<std::string> out;
  out.reserve(items.size());
  for (auto& item : items) {
    if (!item) return std::unexpected(std::move(item.error()));
    out.push_back(std::move(*item));
  }
  return out;
}

}  // namespace hadrel::db
