// A live connection to one MCP server, as the plugin MCP catalog uses it:
// list its tools, call one, close it. The transports behind it (child
// processes over stdio, streamable HTTP) come through `McpSessionStarter`;
// this build has none, so a start answers NOT_AVAILABLE_IN_BUILD.
// Implementations are safe for concurrent use by the tasks of one run.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hadrel::extensions {

inline constexpr std::string_view kMcpAuthRequiredCode = "MCP_AUTH_REQUIRED";
inline constexpr std::string_view kNotAvailableInBuildCode = "NOT_AVAILABLE_IN_BUILD";

// The annotation hints a server gives a tool; each absent or set either way.
struct McpToolHints {
  std::optional<bool> read_only;
  std::optional<bool> destructive;
  std::optional<bool> idempotent;
  std::optional<bool> open_world;
  bool operator==(const McpToolHints&) const = default;
};

// One tool as a server lists it.
struct ListedMcpTool {
  std::string name;
  std::string description;
  nlohmann::json input_schema = nlohmann::json::object();
  std::optional<nlohmann::json> output_schema;
  McpToolHints hints;
  bool operator==(const ListedMcpTool&) const = default;
};

// A failure of the MCP layer; `code` is the code its details carry, if any.
struct McpError {
  std::string message;
  std::optional<std::string> code;
};

class McpSession {
 public:
  virtual ~McpSession() = default;
  // Ends the session and its transport; never fails.
  virtual boost::asio::awaitable<void> close() = 0;
  virtual boost::asio::awaitable<std::expected<std::vector<ListedMcpTool>, McpError>> list_tools() = 0;
  // The call's result object as the server sent it.
  virtual boost::asio::awaitable<std::expected<nlohmann::json, McpError>> call_tool(std::string name,
                                                                                  nlohmann::json arguments) = 0;
};

// The server's configuration as its plugin declared it.
struct McpServerLaunch {
  std::string plugin_id;
  std::string server_name;
  nlohmann::json config = nlohmann::json::object();
};

// Opens sessions: the MCP client's transports and handshake.
class McpSessionStarter {
 public:
  virtual ~McpSessionStarter() = default;
  virtual boost::asio::awaitable<std::expected<std::shared_ptr<McpSession>, McpError>> start(McpServerLaunch launch) = 0;
};

// The text of a call result: its text content items joined by line feeds, or
// the compact JSON of the whole result when it has no text to show.
std::string mcp_call_result_text(const nlohmann::json& result);

// True when the result says "isError": true.
bool mcp_call_result_is_error(const nlohmann::json& result);

}  // namespace hadrel::extensions
