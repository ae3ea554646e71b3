// The plugin MCP catalogs of a run: warmed up before the first turn (their
// servers started, a few at a time, against a deadline and the run's
// cancellation), their tools collected under exposed names, and closed when
// loop setup ends (8 seconds at most; a hanging close is abandoned). A server
// that fails never fails the run: its outcome stays in its catalog and
// becomes a diagnostic that the plugin MCP tools report.
// Runs on the run's task; the catalogs are shared with the plugin MCP tools.
#pragma once

#include <hadrel_extensions/mcp/plugin_catalog.hpp>
#include <hadrel_lib/agent/setup/plugin_setup.hpp>
#include <hadrel_util/cancellation_token.hpp>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace hadrel::app::agent_setup {

struct PluginMcpRunTools;

inline constexpr std::chrono::milliseconds kPluginMcpCloseBudget{8000};

enum class PluginMcpWarmup : std::uint8_t { completed, timed_out, cancelled };

// Set by loop setup: the whole warm-up of a run, and how many server starts
// may be in flight at once.
struct PluginMcpWarmupOptions {
  std::chrono::milliseconds deadline{30000};
  std::size_t in_flight = 4;
};

// A tool of a ready server under its exposed name.
struct PluginMcpToolEntry {
  std::string server;
  std::string name;  // the exposed "pmcp_" name
  extensions::ListedMcpTool tool;
};

// Starts the catalog's servers until each has an outcome, the deadline passes
// or the run is cancelled; servers not started by then stay unstarted.
boost::asio::awaitable<PluginMcpWarmup> warm_plugin_mcp_catalog(std::shared_ptr<extensions::PluginMcpCatalog> catalog,
                                                                util::CancellationToken run_cancel,
                                                                std::chrono::steady_clock::time_point deadline,
                                                                std::size_t in_flight);

// The ready servers' tools in server order, then listing order; the first
// naming failure (or a closed catalog) fails the whole collection.
boost::asio::awaitable<std::expected<std::vector<PluginMcpToolEntry>, std::string>> collect_plugin_mcp_tools(
    std::shared_ptr<extensions::PluginMcpCatalog> catalog);

// Closes the catalog: the flag and token first, then its sessions one after
// another until the budget runs out. Never fails.
boost::asio::awaitable<void> close_plugin_mcp_catalog(std::shared_ptr<extensions::PluginMcpCatalog> catalog,
                                                      std::chrono::milliseconds budget = kPluginMcpCloseBudget);

// One catalog per plugin with MCP servers in the snapshot, warmed up and
// collected; none when no plugin brings a server.
boost::asio::awaitable<std::shared_ptr<PluginMcpRunTools>> open_run_plugin_mcp(
    std::shared_ptr<const PluginRuntimeSnapshot> snapshot, std::shared_ptr<extensions::McpSessionStarter> starter,
    util::CancellationToken run_cancel, PluginMcpWarmupOptions options = {});

// Closes every catalog of the run in the background when dropped.
class PluginMcpCloseGuard {
 public:
  explicit PluginMcpCloseGuard(std::shared_ptr<PluginMcpRunTools> tools) : tools_(std::move(tools)) {}
  PluginMcpCloseGuard(const PluginMcpCloseGuard&) = delete;
  PluginMcpCloseGuard& operator=(const PluginMcpCloseGuard&) = delete;
  ~PluginMcpCloseGuard();

 private:
  std::shared_ptr<PluginMcpRunTools> tools_;
};

}  // namespace hadrel::app::agent_setup
