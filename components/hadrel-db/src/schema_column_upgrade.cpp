#include <hadrel_db/schema_column_upgrade.hpp>

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include <hadrel_db/schema_objects.hpp>
#include <hadrel_db/transaction.hpp>

namespace hadrel::db {

namespace schema_column_upgrade_detail {

struct ColumnTarget {
  std::string_view table;
  std::string_view column;
};

std::vector<std::string_view> split_words(std::string_view text, std::size_t max_words) {
  std::vector<std::string_view> words;
  std::size_t pos = 0;
  while (words.size() < max_words) {
    while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos]))) ++pos;
    if (pos >= text.size()) break;
    std::size_t end = pos;
    while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end]))) ++end;
    words.push_back(text.substr(pos, end - pos));
    pos = end;
  }
  return words;
}

bool same_word(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

// Table and column of "ALTER TABLE <table> ADD COLUMN <column> ...", or absent
// for any other shape (such a statement then runs unchecked).
std::optional<ColumnTarget> column_target(std::string_view statement) {
  const auto words = split_words(statement, 6);
  if (words.size() < 6 || !same_word(words[0], "ALTER") || !same_word(words[1], "TABLE") ||
      !same_word(words[3], "ADD") || !same_word(words[4], "COLUMN")) {
    return std::nullopt;
  }
  return ColumnTarget{words[2], words[5]};
}

// Another connection may add the column between our check and our ALTER.
bool is_already_added(const DbError& error) {
  std::string text = error.text();
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text.find("duplicate column") != std::string::npos || text.find("already exists") != std::string::npos;
}

}  // namespace schema_column_upgrade_detail

DbResult<void> add_missing_columns(DbConnection& conn, std::span<const std::string_view> statements) {
  namespace d = schema_column_upgrade_detail;
  for (std::string_view statement : statements) {
    if (const auto target = d::column_target(statement)) {
      if (table_has_column(conn, target->table, target->column)) continue;
    }
    if (auto added = db_execute(conn, statement); !added && !d::is_already_added(added.error())) {
      return std::unexpected(std::move(added.error()));
    }
  }
  return {};
}

DbResult<void> run_schema_script(DbConnection& conn, std::string_view script) {
  auto savepoint = db_savepoint(conn);
  if (!savepoint) return std::unexpected(std::move(savepoint.error()));
  if (auto ran = db_execute_batch(conn, script); !ran) {
    db_savepoint_rollback(*savepoint);
    return ran;
  }
  return db_savepoint_release(std::move(*savepoint));
}

DbResult<void> add_missing_columns(DbConnection& conn,
                                   std::initializer_list<std::span<const std::string_view>> tables) {
  for (auto statements : tables) {
    if (auto added = add_missing_columns(conn, statements); !added) return added;
  }
  return {};
}

DbResult<void> run_schema_scripts(DbConnection& conn,
                                  std::initializer_list<std::span<const std::string_view>> ddl_lists) {
  std::string script;
  for (auto ddls : ddl_lists) {
    for (std::string_view ddl : ddls) script.append(ddl);
  }
  return run_schema_script(conn, script);
}

DbResult<void> execute_schema_statements(DbConnection& conn, std::span<const std::string_view> statements) {
  for (std::string_view statement : statements) {
    if (auto done = db_execute(conn, statement); !done) return std::unexpected(std::move(done.error()));
  }
  return {};
}

}  // namespace hadrel::db
