// The MCP tools of a run: the plugin session input baseline, and the MCP
// manager's tools exposed directly within two budgets (48 tools and 65536
// schema bytes unless the environment says otherwise) or, past them,
// reachable through `search_mcp_tool` and `use_mcp_tool`. The plugins' MCP
// tools are collected by their catalogs (plugin_mcp_warmup.hpp) and offered
// by plugin_mcp_tools.hpp. The MCP manager and the office and wiki tool
// constructors are other subsystems' services, reached through the port
// below; a run without a port has no MCP manager tools and none of those
// fixed groups.
#pragma once

#include <hadrel_lib/agent/setup/plugin_setup.hpp>
#include <hadrel_repos/message_record.hpp>
#include <hadrel_tools_core/types/tool_registry.hpp>

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hadrel::app::agent_setup {

inline constexpr std::uint64_t kDefaultMcpDirectMaxTools = 48;
inline constexpr std::uint64_t kDefaultMcpDirectMaxSchemaBytes = 65536;
inline constexpr std::size_t kPluginInputBaselineLimit = 64;
inline constexpr std::string_view kPluginBaselineFailurePrefix = "读取插件会话输入基线失败：";

// A budget value: trimmed digits with an optional "+", within 64 bits; "0" is
// no limit; absent, empty or invalid gives the default.
std::uint64_t mcp_budget_value(const std::optional<std::string>& value, std::uint64_t fallback);

// The text between "mcp__" and the next "__"; "_unknown" for other names.
std::string mcp_server_key(std::string_view tool_name);

// A tool of the MCP manager with its schema byte count.
struct McpManagerTool {
  tools_core::ToolHandle tool;
  std::uint64_t schema_bytes = 0;
};

struct McpServerTools {
  std::string status;  // "running" when connected
  bool connected = false;
  std::vector<McpManagerTool> tools;
};

// The MCP manager, the meta tools and the fixed tool groups after them.
class RunMcpPort {
 public:
  virtual ~RunMcpPort() = default;
  virtual std::vector<McpServerTools> read_servers() = 0;
  virtual std::vector<tools_core::ToolHandle> meta_tools() = 0;    // search_mcp_tool, use_mcp_tool
  virtual std::vector<tools_core::ToolHandle> office_tools() = 0;  // doc_read ... office_patch
  virtual std::vector<tools_core::ToolHandle> local_wiki_tools() = 0;
};

enum class McpExposureMode : std::uint8_t { direct_all = 0, budgeted = 1, explicit_deferred = 2 };

struct McpExposureFigures {
  McpExposureMode mode = McpExposureMode::direct_all;
  std::uint64_t available = 0;
  std::uint64_t selected_direct = 0;
  std::uint64_t omitted = 0;
  std::uint64_t meta = 0;  // meta tools appended by the selection
  std::uint64_t available_schema_bytes = 0;
  std::uint64_t direct_schema_bytes = 0;
  std::uint64_t max_direct_tools = kDefaultMcpDirectMaxTools;
  std::uint64_t max_schema_bytes = kDefaultMcpDirectMaxSchemaBytes;
};

struct McpExposure {
  std::vector<tools_core::ToolHandle> tools;  // direct tools, then the meta tools when present
  McpExposureFigures figures;
};

struct McpBudgets {
  std::uint64_t max_tools = kDefaultMcpDirectMaxTools;  // 0: no limit
  std::uint64_t max_schema_bytes = kDefaultMcpDirectMaxSchemaBytes;
  // HADREL_MCP_DIRECT_MAX_TOOLS and HADREL_MCP_DIRECT_MAX_SCHEMA_BYTES.
  static McpBudgets from_environment();
};

// The direct selection over the available tools (in listing order): servers
// taken in turn in key order while both budgets allow.
McpExposure select_mcp_tools(const std::vector<McpManagerTool>& available, std::vector<tools_core::ToolHandle> meta,
                             bool deferred, const McpBudgets& budgets);

// The ids of at most 64 earlier genuine user inputs, newest first, never the
// run's own input message.
std::vector<std::string> plugin_input_baseline(const std::vector<repos::MessageRecord>& messages,
                                               const std::optional<std::string>& input_message_id);

// The MCP manager's tools of running, connected servers in listing order.
std::vector<McpManagerTool> available_mcp_tools(RunMcpPort* port);

}  // namespace hadrel::app::agent_setup
