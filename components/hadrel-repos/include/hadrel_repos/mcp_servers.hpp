// Configured MCP servers (`mcp_servers`): the record and its two reads. Writing
// the table is done elsewhere.
//
// Stateless functions over a caller-owned connection. Every call that takes a
// connection blocks on SQL on the calling thread (asynchronous callers run
// them on the blocking pool) and never retries.
#pragma once

#include <hadrel_db/connection.hpp>
#include <hadrel_db/db_error.hpp>
#include <hadrel_db/row.hpp>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hadrel::repos {

struct McpServerRecord {
  std::string id{};
  std::string name{};
  std::string description{};  // NULL reads as ""
  std::string command{};
  std::vector<std::string> args{};
  // Variable name -> value. May hold credentials: never log or echo it.
  std::map<std::string, std::string> env{};
  bool auto_start = false;  // stored value exactly 1

  bool operator==(const McpServerRecord&) const = default;
};

// Decodes by column name in the order description, args, env, id, name,
// command, auto_start; the first failing column is the error. NULL or a
// missing column fails the row (description excepted: NULL reads as ""), but
// `args` that is not a JSON array of strings and `env` that is not a JSON
// object of strings give empty values.
db::DbResult<McpServerRecord> decode_mcp_server_row(const db::DbRow& row);

// The server with this id; absent when there is none.
db::DbResult<std::optional<McpServerRecord>> get_mcp_server(db::DbConnection& conn, std::string_view id);

// Every server in insertion order; the first row that fails to decode fails the list.
db::DbResult<std::vector<McpServerRecord>> list_mcp_server_records(db::DbConnection& conn);

}  // namespace hadrel::repos
