// Reading a database's catalogue back as short texts, so schema tests compare
// whole tables (columns, keys, references, indexes) against written-out lists.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <hadrel_db/connection.hpp>

namespace hadrel::db::schema_catalogue {

inline std::vector<DbRow> catalogue_rows(DbConnection& conn, std::string_view sql) {
  auto rows = conn.query_rows(sql);
  if (!rows) {
    ADD_FAILURE() << sql << ": " << rows.error().text();
    return {};
  }
  return std::move(*rows);
}

inline std::string catalogue_text(const DbValue& value) {
  switch (value.kind()) {
    case DbValueKind::Null: return "NULL";
    case DbValueKind::Integer: return std::to_string(value.as_integer());
    case DbValueKind::Text: return value.as_text();
    default: return "?";
  }
}

// One line per column, in physical order: "name TYPE [NN] [PK<n>] [=default]".
inline std::vector<std::string> catalogue_columns(DbConnection& conn, std::string_view table) {
  std::vector<std::string> out;
  for (const DbRow& row : catalogue_rows(conn, fmt::format("PRAGMA table_info({})", table))) {
    const auto& v = row.values();
    std::string line = fmt::format("{} {}", catalogue_text(v[1]), catalogue_text(v[2]));
    if (v[3].as_integer() != 0) line += " NN";
    if (v[5].as_integer() != 0) line += fmt::format(" PK{}", v[5].as_integer());
    if (!v[4].is_null()) line += fmt::format(" ={}", catalogue_text(v[4]));
    out.push_back(std::move(line));
  }
  return out;
}

inline std::string catalogue_index_keys(DbConnection& conn, std::string_view index) {
  std::vector<std::string> keys;
  for (const DbRow& row : catalogue_rows(conn, fmt::format("PRAGMA index_xinfo({})", index))) {
    const auto& v = row.values();
    if (v[5].as_integer() == 0) continue;  // not a key column
    keys.push_back(fmt::format("{}{}", catalogue_text(v[2]), v[3].as_integer() != 0 ? " DESC" : ""));
  }
  return fmt::format("{}", fmt::join(keys, ", "));
}

// Named indexes: name -> "[UNIQUE ]key, key DESC[ WHERE]".
inline std::map<std::string, std::string> catalogue_indexes(DbConnection& conn, std::string_view table) {
  std::map<std::string, std::string> out;
  for (const DbRow& row : catalogue_rows(conn, fmt::format("PRAGMA index_list({})", table))) {
    const auto& v = row.values();
    if (catalogue_text(v[3]) != "c") continue;  // made by CREATE INDEX
    const std::string name = catalogue_text(v[1]);
    out[name] = fmt::format("{}{}{}", v[2].as_integer() != 0 ? "UNIQUE " : "", catalogue_index_keys(conn, name),
                            v[4].as_integer() != 0 ? " WHERE" : "");
  }
  return out;
}

// UNIQUE constraints of the table text, as "a, b", sorted.
inline std::vector<std::string> catalogue_unique_keys(DbConnection& conn, std::string_view table) {
  std::vector<std::string> out;
  for (const DbRow& row : catalogue_rows(conn, fmt::format("PRAGMA index_list({})", table))) {
    const auto& v = row.values();
    if (catalogue_text(v[3]) == "u") out.push_back(catalogue_index_keys(conn, catalogue_text(v[1])));
  }
  std::ranges::sort(out);
  return out;
}

// References: "from[, from] -> table(to[, to]) ACTION", sorted.
inline std::vector<std::string> catalogue_foreign_keys(DbConnection& conn, std::string_view table) {
  struct Ref {
    std::string parent, action;
    std::vector<std::string> from, to;
  };
  std::map<std::int64_t, Ref> refs;
  for (const DbRow& row : catalogue_rows(conn, fmt::format("PRAGMA foreign_key_list({})", table))) {
    const auto& v = row.values();
    Ref& ref = refs[v[0].as_integer()];
    ref.parent = catalogue_text(v[2]);
    ref.from.push_back(catalogue_text(v[3]));
    ref.to.push_back(catalogue_text(v[4]));
    ref.action = catalogue_text(v[6]);
  }
  std::vector<std::string> out;
  for (const auto& [id, ref] : refs) {
    out.push_back(fmt::format("{} -> {}({}) {}", fmt::join(ref.from, ", "), ref.parent, fmt::join(ref.to, ", "),
                              ref.action));
  }
  std::ranges::sort(out);
  return out;
}

// Every catalogue entry's type, name and stored text, for before/after comparisons.
inline std::vector<std::string> catalogue_snapshot(DbConnection& conn) {
  std::vector<std::string> out;
  for (const DbRow& row : catalogue_rows(conn, "SELECT type, name, sql FROM sqlite_master ORDER BY type, name")) {
    const auto& v = row.values();
    out.push_back(fmt::format("{} {} {}", catalogue_text(v[0]), catalogue_text(v[1]), catalogue_text(v[2])));
  }
  return out;
}

// An expected table: its columns as catalogue_columns writes them, named
// indexes, UNIQUE constraints and references.
struct ExpectedTable {
  std::string name;
  std::vector<std::string> columns;
  std::map<std::string, std::string> indexes;
  std::vector<std::string> unique_keys;
  std::vector<std::string> foreign_keys;
};

inline void expect_table(DbConnection& conn, const ExpectedTable& table) {
  SCOPED_TRACE(table.name);
  EXPECT_EQ(catalogue_columns(conn, table.name), table.columns);
  EXPECT_EQ(catalogue_indexes(conn, table.name), table.indexes);
  auto unique_keys = table.unique_keys;
  std::ranges::sort(unique_keys);
  EXPECT_EQ(catalogue_unique_keys(conn, table.name), unique_keys);
  auto foreign_keys = table.foreign_keys;
  std::ranges::sort(foreign_keys);
  EXPECT_EQ(catalogue_foreign_keys(conn, table.name), foreign_keys);
}

}  // namespace hadrel::db::schema_catalogue
