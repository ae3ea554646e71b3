#include <hadrel_repos/settings_values.hpp>

#include <hadrel_repos/row_readers.hpp>

#include "document_json.hpp"
#include "repo_support.hpp"

namespace hadrel::repos {

db::DbResult<std::optional<std::string>> get_setting_value(db::DbConnection& conn, std::string_view key) {
  return repo_support::read_single_row(conn, "SELECT value FROM settings WHERE key = ?", db::db_params(key),
                                       [](const db::DbRow& row) { return row_get_string_by_name(row, "value"); });
}

db::DbStatus put_setting_value(db::DbConnection& conn, std::string_view key,
                               const std::optional<std::string>& value) {
  if (value) {
    HADREL_REPOS_CHECK(conn.execute_cached_with(
        "INSERT INTO settings (key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value", key,
        *value));
  } else {
    HADREL_REPOS_CHECK(conn.execute_cached_with("DELETE FROM settings WHERE key = ?", key));
  }
  return {};
}

std::expected<std::vector<std::string>, std::string> parse_json_string_list(std::string_view text) {
  auto parsed = document_json::parse_text(text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return document_json::read_string_list(*parsed);
}

}  // namespace hadrel::repos
