#include <hadrel_repos/mcp_servers.hpp>

#include <hadrel_repos/row_readers.hpp>
#include <hadrel_repos/settings_values.hpp>
#include <hadrel_repos/tool_execution_rows.hpp>

#include "repo_support.hpp"

namespace hadrel::repos {

namespace mcp_servers_detail {

// Malformed list or map content never fails the row: it reads as empty.
std::vector<std::string> read_args(const std::string& text) {
  auto list = parse_json_string_list(text.empty() ? std::string_view("[]") : std::string_view(text));
  return list ? std::move(*list) : std::vector<std::string>{};
}

std::map<std::string, std::string> read_env(const std::string& text) {
  auto map = parse_json_string_map(text.empty() ? std::string_view("{}") : std::string_view(text));
  return map ? std::move(*map) : std::map<std::string, std::string>{};
}

}  // namespace mcp_servers_detail

db::DbResult<McpServerRecord> decode_mcp_server_row(const db::DbRow& row) {
  McpServerRecord record;
  HADREL_REPOS_TRY(description, row_get_opt_string_by_name(row, "description"));
  HADREL_REPOS_TRY(args, row_get_string_by_name(row, "args"));
  HADREL_REPOS_TRY(env, row_get_string_by_name(row, "env"));
  HADREL_REPOS_TRY(id, row_get_string_by_name(row, "id"));
  HADREL_REPOS_TRY(name, row_get_string_by_name(row, "name"));
  HADREL_REPOS_TRY(command, row_get_string_by_name(row, "command"));
  HADREL_REPOS_TRY(auto_start, row_get_i64_by_name(row, "auto_start"));
  record.id = std::move(id);
  record.name = std::move(name);
  record.description = description.value_or(std::string());
  record.command = std::move(command);
  record.args = mcp_servers_detail::read_args(args);
  record.env = mcp_servers_detail::read_env(env);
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
