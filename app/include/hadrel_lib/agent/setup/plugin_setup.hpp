// The plugins of a run: the plugin runtime snapshot (once per run, the first
// stored snapshot wins), the plugins' MCP servers started within the run's
// limits (16 servers, 1 MiB per configuration file, 30 seconds for the whole
// start, 8 seconds for closing the excluded ones) and the plugins' hooks.
// The plugin store, manifests and hook formats belong to the plugin subsystem
// and are reached through the port below; a run without a port has plugins
// off and gets an empty snapshot. The servers' sessions belong to the run's
// plugin MCP catalogs (one per plugin, see plugin_mcp_warmup.hpp): this step
// decides which servers a run may start and starts them through those
// catalogs. Only a missing asynchronous runtime fails loop setup; every other
// problem is a diagnostic.
// Runs on the run's task (one strand); blocking work goes to the blocking pool.
#pragma once

#include <hadrel_lib/agent/setup/skill_catalog_entry.hpp>
#include <hadrel_tools_core/types/tool_registry.hpp>
#include <hadrel_util/cancellation_token.hpp>
#include <hadrel_util/host_paths.hpp>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hadrel::extensions {
class McpSessionStarter;
}

namespace hadrel::app::agent_setup {

inline constexpr std::size_t kMaxPluginMcpServers = 16;
inline constexpr std::uintmax_t kMaxPluginMcpConfigBytes = 1048576;
inline constexpr std::string_view kPluginRuntimeUnavailablePrefix = "插件运行时不可用：";

struct PluginDiagnostic {
  std::string scope;  // "workspace" or the plugin id
  std::string code;
  std::string message;
  bool operator==(const PluginDiagnostic&) const = default;
};

struct PluginError {
  std::string code;
  std::string message;
};

enum class PluginComponentKind : std::uint8_t { skill = 1, mcp = 2, hooks = 3, other = 0 };

struct PluginComponent {
  PluginComponentKind kind = PluginComponentKind::other;
  // The configuration paths of the component's inspection descriptor; none without a descriptor.
  std::optional<std::vector<std::string>> descriptor_paths;
};

struct PluginRecord {
  std::string id;
  std::optional<std::string> display_name;
  std::string package_dir;  // the verified package folder
  std::vector<PluginComponent> components;
  bool has(PluginComponentKind kind) const;
};

// The plugin store under the data root: "plugins" with its four folders.
struct PluginStoreLayout {
  std::filesystem::path root, packages, staging, data, diagnostics;
  static PluginStoreLayout under(const std::filesystem::path& data_root);
};

struct PluginRuntimeSnapshot {
  std::uint64_t request_id = 0;
  std::vector<PluginRecord> plugins;
  std::optional<std::vector<PluginSkill>> skills;
  std::string workspace_id;
  std::vector<PluginDiagnostic> diagnostics;
  std::string packages_dir;
  std::shared_ptr<void> hook_runtime;  // the plugin hook runtime, the plugin subsystem's own
};

struct PluginWorkspace {
  std::optional<std::string> id;
  std::string revision;
};

struct PluginLoad {
  std::vector<PluginRecord> plugins;
  std::shared_ptr<void> hook_runtime;
};

struct PluginLoadRequest {
  util::HostPaths paths;
  PluginStoreLayout layout;
  std::string workspace_id;
  std::string revision;
};

// One server of a plugin's MCP configuration.
struct PluginMcpServer {
  std::string plugin_id;
  std::string name;
  std::string config;  // the server's configuration as compact JSON
  std::string source = "mcpServers";
};

// The run's plugin catalogue snapshot: its plugin MCP catalogs with their
// started servers, collected tools and diagnostics (plugin_mcp_tools.hpp).
struct PluginCatalogueSnapshot;

struct PluginHookSet {
  std::shared_ptr<void> hooks;  // the hook records, the plugin subsystem's own
  std::vector<PluginDiagnostic> diagnostics;
};

struct PluginHookSnapshot {
  std::shared_ptr<void> hooks;
  std::vector<PluginRecord> plugins;
  std::vector<PluginDiagnostic> diagnostics;
};

// The plugin subsystem's services to a run.
class PluginRuntimePort {
 public:
  virtual ~PluginRuntimePort() = default;
  // The local plugin workspace of a work directory.
  virtual std::expected<PluginWorkspace, std::string> resolve_workspace(const std::string& work_dir) = 0;
  // Blocking: the enabled plugins of the workspace.
  virtual std::expected<PluginLoad, PluginError> load(const PluginLoadRequest& request) = 0;
  // The loaded plugins' skill components as skill entries.
  virtual std::expected<std::vector<PluginSkill>, std::string> skill_entries(const PluginLoad& load) = 0;
  // The plugin's process data path (granted to the run).
  virtual std::expected<std::string, std::string> prepare_process_data_path(const PluginRecord& plugin) = 0;
  virtual std::expected<void, std::string> prepare_server_data_path(const PluginMcpServer& server) = 0;
  // Blocking: the plugins' hooks with the run's input baseline.
  virtual PluginHookSet setup_hooks(const std::vector<PluginRecord>& plugins, const util::HostPaths& paths,
                                    const std::vector<std::string>& input_baseline) = 0;
};

// The slots of the run parameters that keep the first snapshot of a run.
struct PluginSlots {
  std::shared_ptr<PluginRuntimeSnapshot> runtime;
  std::shared_ptr<PluginCatalogueSnapshot> catalogue;
};

// An empty snapshot; with a failure, its one "workspace" diagnostic.
std::shared_ptr<PluginRuntimeSnapshot> empty_plugin_snapshot(std::optional<PluginDiagnostic> diagnostic = std::nullopt);

// The plugin runtime snapshot of the run (await point 6). The failure is the
// whole loop-setup message when no asynchronous runtime exists.
boost::asio::awaitable<std::expected<std::shared_ptr<PluginRuntimeSnapshot>, std::string>> load_plugin_runtime(
    std::shared_ptr<PluginRuntimePort> port, std::string work_dir, util::HostPaths paths);

// The servers one plugin's MCP configuration declares, sorted, or the
// diagnostic that ends its processing.
std::expected<std::vector<PluginMcpServer>, PluginDiagnostic> plugin_mcp_servers(const PluginRecord& plugin);

struct PluginMcpTimings {
  std::chrono::milliseconds setup{30000};
  std::chrono::milliseconds closing{8000};
};

struct PluginMcpSetup {
  std::shared_ptr<PluginCatalogueSnapshot> catalogue;
  std::vector<std::string> granted_paths;  // package folders and data paths the run may use
};

// The plugin MCP servers of the run (await point 9): the accepted servers of
// every plugin start together through the plugins' catalogs, which keep the
// sessions until the run ends (close_run_plugin_mcp). Without a starter each
// start fails as not available in this build.
boost::asio::awaitable<PluginMcpSetup> start_plugin_mcp_servers(std::shared_ptr<PluginRuntimePort> port,
                                                                std::shared_ptr<const PluginRuntimeSnapshot> snapshot,
                                                                std::shared_ptr<extensions::McpSessionStarter> starter,
                                                                util::CancellationToken cancel,
                                                                PluginMcpTimings timings = {});

// The plugin hooks of the run (await point 11).
boost::asio::awaitable<std::shared_ptr<PluginHookSnapshot>> setup_plugin_hooks(
    std::shared_ptr<PluginRuntimePort> port, std::shared_ptr<const PluginRuntimeSnapshot> snapshot,
    util::HostPaths paths, std::vector<std::string> input_baseline);

}  // namespace hadrel::app::agent_setup
