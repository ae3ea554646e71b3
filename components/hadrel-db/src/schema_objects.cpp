#include <hadrel_db/schema_objects.hpp>

#include <cctype>

#include <sqlite3.h>

#include <hadrel_util/text.hpp>

#include "engine_error.hpp"

namespace hadrel::db {

namespace schema_objects_detail {

bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }
bool is_name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

bool same_letters(std::string_view text, std::string_view lower_word) {
  if (text.size() != lower_word.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != lower_word[i]) return false;
  }
  return true;
}

// The next word at `pos` (after blanks), advancing `pos` past it. A word ends
// at a blank, an opening parenthesis or a semicolon.
std::string_view next_word(std::string_view text, std::size_t& pos) {
  while (pos < text.size() && is_space(text[pos])) ++pos;
  const std::size_t start = pos;
  while (pos < text.size() && !is_space(text[pos]) && text[pos] != '(' && text[pos] != ';') ++pos;
  return text.substr(start, pos - start);
}

bool is_plain_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!is_name_char(c)) return false;
  }
  return true;
}

// Whether the word "create" (any letter case) starts at `pos`.
bool create_word_at(std::string_view text, std::size_t pos) {
  if (pos + 6 > text.size() || !same_letters(text.substr(pos, 6), "create")) return false;
  const bool starts = pos == 0 || !is_name_char(text[pos - 1]);
  const bool ends = pos + 6 == text.size() || is_space(text[pos + 6]);
  return starts && ends;
}

}  // namespace schema_objects_detail

DbResult<SchemaObjects> SchemaObjects::read(DbConnection& conn) {
  // Straight through the engine: the catalogue has a row per object, and
  // nothing but the name is wanted of each.
  sqlite3_stmt* statement = nullptr;
  const int prepared = sqlite3_prepare_v2(conn.handle(), "SELECT lower(name) FROM sqlite_master", -1, &statement,
                                          nullptr);
  if (prepared != SQLITE_OK) {
    sqlite3_finalize(statement);
    return std::unexpected(engine_error_detail::map_engine_error(conn.handle(), prepared));
  }
  SchemaObjects present;
  int stepped = SQLITE_ROW;
  while ((stepped = sqlite3_step(statement)) == SQLITE_ROW) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    if (text != nullptr) present.objects_.emplace(text, static_cast<std::size_t>(sqlite3_column_bytes(statement, 0)));
  }
  if (stepped != SQLITE_DONE) {
    DbError failure = engine_error_detail::map_engine_error(conn.handle(), stepped);
    sqlite3_finalize(statement);
    return std::unexpected(std::move(failure));
  }
  sqlite3_finalize(statement);
  return present;
}

bool SchemaObjects::has_object(std::string_view name) const { return objects_.contains(util::ascii_lower(name)); }

bool SchemaObjects::has_objects(const std::vector<std::string>& names) const {
  for (const auto& name : names) {
    if (!has_object(name)) return false;
  }
  return true;
}

bool table_has_column(DbConnection& conn, std::string_view table, std::string_view column) {
  const std::string table_name(table);
  const std::string column_name(column);
  return sqlite3_table_column_metadata(conn.handle(), "main", table_name.c_str(), column_name.c_str(), nullptr,
                                       nullptr, nullptr, nullptr, nullptr) == SQLITE_OK;
}

std::optional<std::vector<std::string>> names_created_if_missing(std::string_view script) {
  namespace d = schema_objects_detail;
  std::vector<std::string> names;
  for (std::size_t at = 0; at < script.size(); ++at) {
    if (!d::create_word_at(script, at)) continue;
    std::size_t pos = at + 6;
    std::string_view kind = d::next_word(script, pos);
    if (d::same_letters(kind, "unique")) kind = d::next_word(script, pos);
    if (!d::same_letters(kind, "table") && !d::same_letters(kind, "index")) return std::nullopt;
    if (!d::same_letters(d::next_word(script, pos), "if") || !d::same_letters(d::next_word(script, pos), "not") ||
        !d::same_letters(d::next_word(script, pos), "exists")) {
      return std::nullopt;
    }
    const std::string_view name = d::next_word(script, pos);
    if (!d::is_plain_name(name)) return std::nullopt;
    names.emplace_back(name);
    at = pos;
  }
  return names;
}

bool creates_nothing_new(const SchemaObjects& present, std::string_view script) {
  const auto names = names_created_if_missing(script);
  return names && present.has_objects(*names);
}

}  // namespace hadrel::db
