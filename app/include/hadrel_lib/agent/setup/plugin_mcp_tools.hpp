// The agent tools over a run's plugin MCP catalogs: `search_plugin_mcp_tool`
// finds collected tools by words and shows their exact names and schemas;
// `use_plugin_mcp_tool` calls one by its exact name; and each listed tool of
// a started server is also a tool of its own under its exposed name. Every
// outcome is an output, failures included. Their hints, effect and permission
// profiles are the defaults derived from their own definitions, built afresh
// per call.
// Safe for concurrent use: the tool set is immutable after set-up except its
// diagnostics list, which has its own lock.
#pragma once

#include <hadrel_extensions/mcp/plugin_catalog.hpp>
#include <hadrel_lib/agent/setup/plugin_mcp_warmup.hpp>
#include <hadrel_lib/agent/setup/plugin_setup.hpp>
#include <hadrel_tools_core/types/tool_registry.hpp>

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace hadrel::app::agent_setup {

inline constexpr std::string_view kSearchPluginMcpToolName = "search_plugin_mcp_tool";
inline constexpr std::string_view kUsePluginMcpToolName = "use_plugin_mcp_tool";

struct PluginCatalogueSnapshot {
  struct Indexed {
    std::size_t catalog = 0;  // index into `catalogs`
    PluginMcpToolEntry entry;
  };
  std::vector<std::shared_ptr<extensions::PluginMcpCatalog>> catalogs;
  std::vector<std::string> plugin_labels;  // per catalog: its plugin's display name, else its id
  std::vector<PluginMcpServer> servers;    // the started servers, in catalogue order
  std::map<std::string, Indexed> by_name;  // exposed name -> tool
  // The started servers' tools in catalogue order, then listing order: each
  // becomes a tool of its own in every pass of the run.
  std::vector<Indexed> listed;

  void add_diagnostic(PluginDiagnostic diagnostic);
  std::vector<PluginDiagnostic> diagnostics() const;

 private:
  mutable std::mutex mutex_;
  std::vector<PluginDiagnostic> diagnostics_;  // guarded by mutex_
};

// Both tools when the run has a catalog or a diagnostic; none otherwise.
std::vector<tools_core::ToolHandle> plugin_mcp_agent_tools(std::shared_ptr<PluginCatalogueSnapshot> tools);

// One tool per listed plugin MCP tool, in the snapshot's order, named as
// interned and described as "[plugin-mcp:<plugin>] <the server's description>".
// A call goes to the catalog that listed the tool.
std::vector<tools_core::ToolHandle> plugin_mcp_direct_tools(std::shared_ptr<PluginCatalogueSnapshot> tools);

}  // namespace hadrel::app::agent_setup
