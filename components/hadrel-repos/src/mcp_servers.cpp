#include <hadrel_repos/mcp_servers.hpp>

#include <hadrel_repos/row_readers.hpp>

#include <nlohmann/json.hpp>

#include "repo_support.hpp"

namespace hadrel::repos {

namespace mcp_servers_detail {

std::vector<std::string> parse_args(const std::string& text) {
  const nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
  if (!parsed.is_array()) return {};
  std::vector<std::string> out;
  out.reserve(parsed.size());
  for (const auto& item : parsed) {
    if (!item.is_string()) return {};
    out.push_back(item.get<std::string>());
  }
  return out;
}

std::map<std::string, std::string> parse_env(const std::string& text) {
  const nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
  if (!parsed.is_object()) return {};
  std::map<std::string, std::string> out;
  for (const auto& [name, value] : parsed.items()) {
    if (!value.is_string()) return {};
    out.emplace(name, value.get<std::string>());
  }
  return out;
}

}  // namespace mcp_servers_detail

db::DbResult<McpServerRecord> decode_mcp_server_row(const db::DbRow& row) {
  McpServerRecord record;
  HADREL_REPOS_TRY(id, row_get_string_by_name(row, "id"));
  HADREL_REPOS_TRY(name, row_get_string_by_name(row, "name"));
  HADREL_REPOS_TRY(description, row_get_opt_string_by_name(row, "description"));
  HADREL_REPOS_TRY(command, row_get_string_by_name(row, "command"));
  HADREL_REPOS_TRY(args, row_get_string_by_name(row, "args"));
  HADREL_REPOS_TRY(env, row_get_string_by_name(row, "env"));
  HADREL_REPOS_TRY(auto_start, row_get_i64_by_name(row, "auto_start"));
  record.id = std::move(id);
  record.name = std::move(name);
  record.description = description.value_or(std::string());
  record.command = std::move(command);
  record.args = mcp_servers_detail::parse_args(args);
  record.env = mcp_servers_detail::parse_env(env);
  record.auto_start = auto_start == 1;
  return record;
}

db::DbResult<std::optional<McpServerRecord>> get_mcp_server(db::DbConnection& conn, std::string_view id) {
  return repo_support::read_single_row(conn, "SELECT * FROM mcp_servers WHERE id = ?", db::db_params(id),
                                       decode_mcp_server_row);
}

db::DbResult<std::vector<McpServerRecord>> list_mcp_server_records(db::DbConnection& conn) {
  return repo_support::read_row_list(conn, "SELECT * FROM mcp_servers ORDER BY rowid ASC", db::db_params(),
                                     decode_mcp_server_row);
}

}  // namespace hadrel::repos
