// The plugin MCP catalog of a run: the MCP servers one plugin brings, each
// with its configuration, its session once started and its outcome. Servers
// are started through the MCP client's session starter within a time limit
// per server; their tools get exposed "pmcp_" names; calls go to the live
// session. Closing (see close_plugin_mcp_catalog) sets the closed flag and
// cancels the catalog's token first, then takes the sessions out.
// Shared by reference; safe for concurrent use: the session table sits behind
// an asynchronous lock, the per-server outcomes behind an ordinary one, and
// neither is held across a start, listing or call.
#pragma once

#include <hadrel_extensions/mcp/mcp_session.hpp>
#include <hadrel_util/async_semaphore.hpp>
#include <hadrel_util/cancellation_token.hpp>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace hadrel::extensions {

inline constexpr std::string_view kPluginMcpCatalogClosed = "plugin MCP catalog is closed";

enum class PluginMcpErrorKind : std::uint8_t {
  revoked = 0,
  closed = 1,
  unknown = 2,
  config_invalid = 3,
  failed = 4,
  timeout = 5,
  cancelled = 6,
  auth_required = 7,
  not_allowed = 10,
};

struct PluginMcpError {
  std::string message;
  PluginMcpErrorKind kind = PluginMcpErrorKind::failed;
  // "PLUGIN_MCP_REVOKED", "PLUGIN_MCP_CONFIG_INVALID", "PLUGIN_MCP_TIMEOUT",
  // "PLUGIN_MCP_AUTH_REQUIRED", else "PLUGIN_MCP_UNAVAILABLE".
  std::string_view code() const noexcept;
};

// One server as run set-up hands it to the catalog.
struct PluginMcpServerEntry {
  std::string plugin_id;
  std::string revision_id;
  std::string name;  // the server's local name in its plugin
  nlohmann::json config = nlohmann::json::object();
  bool enabled = true;
  std::optional<std::string> config_problem;      // why the configuration is not executed
  std::optional<std::string> missing_credential;  // what the host had to supply and did not
};

// The entry of a declared server: "enabled": false switches it off, and a
// configuration without a "command" or "url" text is not executed.
PluginMcpServerEntry plugin_mcp_server_entry(std::string plugin_id, std::string revision_id, std::string name,
                                             nlohmann::json config);

enum class PluginMcpServerState : std::uint8_t { starting, ready, auth_required, failed };

struct PluginMcpServerOutcome {
  PluginMcpServerState state = PluginMcpServerState::failed;
  std::vector<ListedMcpTool> tools;  // ready only
  std::string message;               // auth_required and failed
};

struct PluginMcpServerTools {
  std::string server;
  std::vector<ListedMcpTool> tools;
};

struct PluginMcpCatalogLimits {
  std::chrono::milliseconds start{30000};  // a server's start and first listing together
  std::chrono::milliseconds call{60000};
};

class PluginMcpCatalog : public std::enable_shared_from_this<PluginMcpCatalog> {
 public:
  // `executor` runs the catalog's sessions and starts; without one the
  // calling thread's runtime is taken, and with none the build fails.
  static std::expected<std::shared_ptr<PluginMcpCatalog>, PluginMcpError> create(
      std::vector<PluginMcpServerEntry> entries, std::shared_ptr<McpSessionStarter> starter,
      util::CancellationToken cancel, std::optional<boost::asio::any_io_executor> executor = std::nullopt,
      PluginMcpCatalogLimits limits = {});

  std::uint64_t id() const noexcept { return id_; }
  bool is_closed() const noexcept { return closed_.load(); }
  const util::CancellationToken& cancellation() const noexcept { return cancel_; }
  const boost::asio::any_io_executor& executor() const noexcept { return executor_; }
  // The servers' local names in the order they were declared.
  std::vector<std::string> server_names() const;
  const PluginMcpServerEntry* entry(std::string_view server) const;

  // Starts one server and lists its tools, within the per-server limit; the
  // outcome is also kept for `outcome`. `stop` ends the start early as cancelled.
  boost::asio::awaitable<PluginMcpServerOutcome> start_server(std::string server, util::CancellationToken stop);
  std::optional<PluginMcpServerOutcome> outcome(std::string_view server) const;

  // The listed tools of the ready servers, grouped by server in declaration order.
  boost::asio::awaitable<std::expected<std::vector<PluginMcpServerTools>, PluginMcpError>> list_server_tools() const;

  // The exposed name of a server's tool (process-wide registry).
  std::expected<std::string, std::string> intern_tool_name(std::string_view server, std::string_view tool) const;

  // Calls a listed tool of a ready server within the call limit.
  boost::asio::awaitable<std::expected<nlohmann::json, PluginMcpError>> call_tool(std::string server, std::string tool,
                                                                                 nlohmann::json arguments,
                                                                                 util::CancellationToken caller);

  // The closing steps: flag and token; the session table taken out under its
  // lock; the per-server outcomes dropped.
  void mark_closed();
  boost::asio::awaitable<std::vector<std::pair<std::string, std::shared_ptr<McpSession>>>> take_sessions();
  void drop_server_state();

 private:
  PluginMcpCatalog() = default;
  void set_outcome(const std::string& server, PluginMcpServerOutcome outcome);
  boost::asio::awaitable<std::expected<void, PluginMcpError>> register_session(const std::string& server,
                                                                             std::shared_ptr<McpSession> session);
  boost::asio::awaitable<std::shared_ptr<McpSession>> live_session(const std::string& server);

  std::uint64_t id_ = 0;
  std::vector<PluginMcpServerEntry> entries_;  // immutable after create
  std::shared_ptr<McpSessionStarter> starter_;
  util::CancellationToken cancel_;
  boost::asio::any_io_executor executor_;
  PluginMcpCatalogLimits limits_;
  std::atomic<bool> closed_{false};
  std::shared_ptr<util::AsyncSemaphore> sessions_lock_;
  std::map<std::string, std::shared_ptr<McpSession>> sessions_;  // guarded by sessions_lock_
  mutable std::mutex state_mutex_;
  std::map<std::string, PluginMcpServerOutcome> outcomes_;  // guarded by state_mutex_
};

}  // namespace hadrel::extensions
