// The plugin MCP catalogs of a run, one per plugin with MCP servers: they own
// the servers' sessions. The run's plugin MCP step (start_plugin_mcp_servers)
// creates them and warms them up before the first turn (their servers
// started, a bounded number at a time, against a deadline and the run's
// cancellation); their tools are collected under exposed names, and they are
// closed once when the run ends (8 seconds at most per catalog; a hanging
// close is abandoned). A server that fails never fails the run: its outcome
// stays in its catalog and becomes a diagnostic that the plugin MCP tools report.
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
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace hadrel::app::agent_setup {

struct PluginCatalogueSnapshot;

inline constexpr std::chrono::milliseconds kPluginMcpCloseBudget{8000};

enum class PluginMcpWarmup : std::uint8_t { completed, timed_out, cancelled };

// How a warm-up of several catalogs ended, with the servers (catalog index,
// server name) that had no outcome by then: still starting or never started.
struct PluginMcpWarmupResult {
  PluginMcpWarmup end = PluginMcpWarmup::completed;
  std::vector<std::pair<std::size_t, std::string>> unfinished;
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

// The same over several catalogs at once, the in-flight bound shared. When it
// gives up, it waits up to `settle` for the abandoned starts to wind down (and
// close what they had opened) before it returns.
boost::asio::awaitable<PluginMcpWarmupResult> warm_plugin_mcp_catalogs(
    std::vector<std::shared_ptr<extensions::PluginMcpCatalog>> catalogs, util::CancellationToken run_cancel,
    std::chrono::steady_clock::time_point deadline, std::size_t in_flight,
    std::chrono::milliseconds settle = std::chrono::milliseconds(0));

// The tools of one ready server under their exposed names, or the first
// naming failure among them.
struct PluginMcpServerToolEntries {
  std::string server;
  std::expected<std::vector<PluginMcpToolEntry>, std::string> tools;
};

// The ready servers' tools, server by server in declaration order, each in
// listing order. They come from what each server listed when it started: no
// server is asked again. Only a closed catalog fails the whole listing.
boost::asio::awaitable<std::expected<std::vector<PluginMcpServerToolEntries>, std::string>> list_plugin_mcp_server_tools(
    std::shared_ptr<extensions::PluginMcpCatalog> catalog);

// The ready servers' tools in server order, then listing order; the first
// naming failure (or a closed catalog) fails the whole collection.
boost::asio::awaitable<std::expected<std::vector<PluginMcpToolEntry>, std::string>> collect_plugin_mcp_tools(
    std::shared_ptr<extensions::PluginMcpCatalog> catalog);

// Closes the catalog: the flag and token first, then its sessions one after
// another until the budget runs out. Never fails.
boost::asio::awaitable<void> close_plugin_mcp_catalog(std::shared_ptr<extensions::PluginMcpCatalog> catalog,
                                                      std::chrono::milliseconds budget = kPluginMcpCloseBudget);

// Closes every catalog of the run together, each within the budget. Never
// fails; closing twice closes nothing more.
boost::asio::awaitable<void> close_run_plugin_mcp(std::shared_ptr<PluginCatalogueSnapshot> tools,
                                                  std::chrono::milliseconds budget = kPluginMcpCloseBudget);

// Closes, in the background, the catalogs of the run not closed yet when
// dropped: for a run task that ends without reaching its awaited close.
class PluginMcpCloseGuard {
 public:
  explicit PluginMcpCloseGuard(std::shared_ptr<PluginCatalogueSnapshot> tools)
      : source_([tools = std::move(tools)] { return tools; }) {}
  // The catalogs are read when the guard is dropped (the run's slot may be filled later).
  explicit PluginMcpCloseGuard(std::function<std::shared_ptr<PluginCatalogueSnapshot>()> source)
      : source_(std::move(source)) {}
  PluginMcpCloseGuard(const PluginMcpCloseGuard&) = delete;
  PluginMcpCloseGuard& operator=(const PluginMcpCloseGuard&) = delete;
  ~PluginMcpCloseGuard();

 private:
  std::function<std::shared_ptr<PluginCatalogueSnapshot>()> source_;
};

}  // namespace hadrel::app::agent_setup
