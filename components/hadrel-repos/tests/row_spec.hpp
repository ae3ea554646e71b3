// A database row built in a test: named columns in order, editable per case,
// for the row decoders.
#pragma once

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <hadrel_db/row.hpp>

namespace hadrel::repos::row_spec {

using db::DbValue;

// Setting a column not yet there appends it.
struct RowSpec {
  std::vector<std::pair<std::string, DbValue>> columns;

  RowSpec& set(const std::string& name, DbValue value) {
    for (auto& [n, v] : columns) {
      if (n == name) {
        v = std::move(value);
        return *this;
      }
    }
    columns.emplace_back(name, std::move(value));
    return *this;
  }
  RowSpec& drop(const std::string& name) {
    std::erase_if(columns, [&](const auto& c) { return c.first == name; });
    return *this;
  }
  db::DbRow row() const {
    std::vector<std::string> names;
    std::vector<DbValue> values;
    for (const auto& [n, v] : columns) {
      names.push_back(n);
      values.push_back(v);
    }
    return db::DbRow(std::move(values), db::DbColumnNames::make(std::move(names)));
  }
};

}  // namespace hadrel::repos::row_spec
