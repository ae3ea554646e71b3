#include <hadrel_db/schema_objects.hpp>

#include <cctype>

#include <sqlite3.h>

#include <hadrel_util/text.hpp>

namespace hadrel::db {

namespace schema_objects_detail {

bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// The next word at `pos` (after blanks), advancing `pos` past it. A word ends
// at a blank or an opening parenthesis.
std::string_view next_word(std::string_view text, std::size_t& pos) {
  while (pos < text.size() && is_space(text[pos])) ++pos;
  const std::size_t start = pos;
  while (pos < text.size() && !is_space(text[pos]) && text[pos] != '(' && text[pos] != ';') ++pos;
  return text.substr(start, pos - start);
}

bool word_is(std::string_view word, std::string_view expected) { return util::ascii_lower(word) == expected; }

bool is_plain_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
  }
  return true;
}

// Whether "create" starts a word at `pos` (not inside a longer name).
bool starts_create_word(std::string_view lowered, std::size_t pos) {
  if (lowered.compare(pos, 6, "create") != 0) return false;
  const bool starts = pos == 0 || !(std::isalnum(static_cast<unsigned char>(lowered[pos - 1])) || lowered[pos - 1] == '_');
  const std::size_t end = pos + 6;
  const bool ends = end >= lowered.size() || is_space(lowered[end]);
  return starts && ends;
}

}  // namespace schema_objects_detail

DbResult<SchemaObjects> SchemaObjects::read(DbConnection& conn) {
  SchemaObjects catalogue;
  auto objects = conn.query_rows("SELECT lower(name) FROM sqlite_master");
  if (!objects) return std::unexpected(std::move(objects.error()));
  for (const DbRow& row : *objects) {
    auto name = row.get_string(0);
    if (!name) return std::unexpected(std::move(name.error()));
    catalogue.objects_.insert(std::move(*name));
  }
  return catalogue;
}

bool SchemaObjects::has_object(std::string_view name) const { return objects_.contains(util::ascii_lower(name)); }

bool table_has_column(DbConnection& conn, std::string_view table, std::string_view column) {
  const std::string table_name(table);
  const std::string column_name(column);
  return sqlite3_table_column_metadata(conn.handle(), "main", table_name.c_str(), column_name.c_str(), nullptr,
                                       nullptr, nullptr, nullptr, nullptr) == SQLITE_OK;
}

bool SchemaObjects::has_objects(const std::vector<std::string>& names) const {
  for (const auto& name : names) {
    if (!has_object(name)) return false;
  }
  return true;
}

std::optional<std::vector<std::string>> names_created_if_missing(std::string_view script) {
  namespace d = schema_objects_detail;
  const std::string lowered = util::ascii_lower(script);
  std::vector<std::string> names;
  for (std::size_t at = lowered.find("create"); at != std::string::npos; at = lowered.find("create", at + 1)) {
    if (!d::starts_create_word(lowered, at)) continue;
    std::size_t pos = at + 6;
    std::string_view kind = d::next_word(script, pos);
    if (d::word_is(kind, "unique")) kind = d::next_word(script, pos);
    if (!d::word_is(kind, "table") && !d::word_is(kind, "index")) return std::nullopt;
    if (!d::word_is(d::next_word(script, pos), "if") || !d::word_is(d::next_word(script, pos), "not") ||
        !d::word_is(d::next_word(script, pos), "exists")) {
      return std::nullopt;
    }
    const std::string_view name = d::next_word(script, pos);
    if (!d::is_plain_name(name)) return std::nullopt;
    names.emplace_back(name);
  }
  return names;
}

bool creates_nothing_new(const SchemaObjects& catalogue, std::string_view script) {
  const auto names = names_created_if_missing(script);
  return names && catalogue.has_objects(*names);
}

}  // namespace hadrel::db
