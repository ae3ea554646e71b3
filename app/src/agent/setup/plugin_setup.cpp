#include <hadrel_lib/agent/setup/plugin_setup.hpp>

#include <hadrel_db/db_bridge.hpp>
#include <hadrel_util/runtime.hpp>
#include <hadrel_util/task_spawner.hpp>
#include <hadrel_util/text.hpp>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iterator>

// g++ 12 inlines the coroutine frame's class-specific operator new (which
// takes its memory from aligned_alloc) into some ramps and then reports the
// matching class-specific operator delete as a mismatch; the pair is correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace hadrel::app::agent_setup {
namespace plugin_setup_detail {

namespace plugin_fs = std::filesystem;
using StartResult = std::expected<std::shared_ptr<PluginMcpSession>, PluginError>;

std::atomic<std::uint64_t> g_snapshot_requests{0};

std::shared_ptr<PluginRuntimeSnapshot> numbered(std::shared_ptr<PluginRuntimeSnapshot> snapshot) {
  snapshot->request_id = g_snapshot_requests.fetch_add(1) + 1;
  return snapshot;
}

bool inside(const plugin_fs::path& root, const plugin_fs::path& path) {
  std::error_code ec;
  const plugin_fs::path a = plugin_fs::weakly_canonical(root, ec);
  if (ec) return false;
  const plugin_fs::path b = plugin_fs::weakly_canonical(path, ec);
  if (ec) return false;
  auto mismatch = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
  return mismatch.first == a.end();
}

// The servers of one configuration file, or the reason it cannot be used.
std::expected<std::vector<PluginMcpServer>, std::string> read_server_file(const PluginRecord& plugin,
                                                                          const plugin_fs::path& file) {
  std::error_code ec;
  const auto size = plugin_fs::file_size(file, ec);
  if (ec) return std::unexpected(fmt::format("{}: {}", file.string(), ec.message()));
  if (size > kMaxPluginMcpConfigBytes) return std::unexpected(std::string("插件MCP配置超过1 MiB"));
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::unexpected(fmt::format("{}: cannot be read", file.string()));
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!util::is_valid_utf8(text)) return std::unexpected(fmt::format("{}: not UTF-8 text", file.string()));
  const nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded() || !value.is_object()) {
    return std::unexpected(fmt::format("{}: not an object of MCP servers", file.string()));
  }
  const nlohmann::json& servers = value.contains("mcpServers") ? value.at("mcpServers") : value;
  if (!servers.is_object()) return std::unexpected(fmt::format("{}: not an object of MCP servers", file.string()));
  std::vector<PluginMcpServer> out;
  for (const auto& [name, config] : servers.items()) {
    if (!config.is_object()) return std::unexpected(fmt::format("{}: server `{}` is not an object", file.string(), name));
    out.push_back(PluginMcpServer{plugin.id, name, config.dump(), "mcpServers"});
  }
  return out;
}

// The run's set of starting servers; lives on the run's strand, shared with
// the start coroutines so that it outlasts a dropped loop setup.
struct StartSet {
  explicit StartSet(const boost::asio::any_io_executor& executor, std::size_t n)
      : wake(executor), results(n), signals(n) {
    for (auto& s : signals) s = std::make_unique<boost::asio::cancellation_signal>();
  }
  boost::asio::steady_timer wake;
  std::vector<std::optional<StartResult>> results;
  std::vector<std::unique_ptr<boost::asio::cancellation_signal>> signals;
  boost::asio::cancellation_signal watch;  // stops the wait for the run's cancellation
  std::size_t pending = 0;
  bool deadline_passed = false;
  bool run_cancelled = false;

  void poke() { wake.cancel(); }
  void stop_pending() {
    for (std::size_t i = 0; i < results.size(); ++i) {
      if (!results[i]) signals[i]->emit(boost::asio::cancellation_type::terminal);
    }
  }
  // Sleeps until poked or `until` passes.
  boost::asio::awaitable<void> wait(std::chrono::steady_clock::time_point until) {
    wake.expires_at(until);
    boost::system::error_code ec;
    co_await wake.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  }
};

// Closes what is still starting when loop setup is dropped mid-start.
struct StopPendingOnDrop {
  std::shared_ptr<StartSet> set;
  ~StopPendingOnDrop() {
    if (!set) return;
    set->watch.emit(boost::asio::cancellation_type::terminal);
    set->stop_pending();
  }
};

// The blocking-pool jobs; a job that throws ends as the failure its step reports.
struct PluginLoadJob {
  std::shared_ptr<PluginRuntimePort> port;
  PluginLoadRequest request;
  std::expected<PluginLoad, PluginError> operator()() const {
    try {
      return port->load(request);
    } catch (...) {
      return std::unexpected(PluginError{"PLUGIN_RUNTIME_TASK_FAILED", util::panic_text(std::current_exception())});
    }
  }
};

struct PluginHookJob {
  std::shared_ptr<PluginRuntimePort> port;
  std::vector<PluginRecord> plugins;
  util::HostPaths paths;
  std::vector<std::string> input_baseline;
  std::expected<PluginHookSet, std::string> operator()() const {
    try {
      return port->setup_hooks(plugins, paths, input_baseline);
    } catch (...) {
      return std::unexpected(util::panic_text(std::current_exception()));
    }
  }
};

boost::asio::awaitable<void> watch_cancel(util::CancellationToken cancel, std::shared_ptr<StartSet> set) {
  co_await cancel.cancelled();
  set->run_cancelled = true;
  set->poke();
}

}  // namespace plugin_setup_detail

using namespace plugin_setup_detail;

bool PluginRecord::has(PluginComponentKind kind) const {
  return std::any_of(components.begin(), components.end(), [&](const auto& c) { return c.kind == kind; });
}

PluginStoreLayout PluginStoreLayout::under(const std::filesystem::path& data_root) {
  const auto root = data_root / "plugins";
  return PluginStoreLayout{root, root / "packages", root / "staging", root / "data", root / "diagnostics"};
}

std::shared_ptr<PluginRuntimeSnapshot> empty_plugin_snapshot(std::optional<PluginDiagnostic> diagnostic) {
  auto snapshot = std::make_shared<PluginRuntimeSnapshot>();
  if (diagnostic) snapshot->diagnostics.push_back(std::move(*diagnostic));
  return numbered(std::move(snapshot));
}

boost::asio::awaitable<std::expected<std::shared_ptr<PluginRuntimeSnapshot>, std::string>> load_plugin_runtime(
    std::shared_ptr<PluginRuntimePort> port, std::string work_dir, util::HostPaths paths) {
  if (!port) co_return empty_plugin_snapshot();  // plugins are off for the run
  if (!util::Runtime::current()) {
    co_return std::unexpected(fmt::format("{}no asynchronous runtime on this thread", kPluginRuntimeUnavailablePrefix));
  }
  const PluginStoreLayout layout = PluginStoreLayout::under(paths.data_dir);
  auto workspace = port->resolve_workspace(work_dir);
  if (!workspace) {
    co_return empty_plugin_snapshot(PluginDiagnostic{
        "workspace", "WORKSPACE_UNAVAILABLE",
        fmt::format("当前工作区路径无法打开（{}）。本轮不加载插件，仍可继续问答；请换一个存在的文件夹。", work_dir)});
  }
  auto failed = [](const PluginError& e) {
    return empty_plugin_snapshot(PluginDiagnostic{"workspace", e.code, e.message});
  };
  if (!workspace->id) co_return failed(PluginError{"PLUGIN_WORKSPACE_REQUIRED", "插件运行需要宿主工作区"});

  auto loading = db::run_db_job(PluginLoadJob{port, PluginLoadRequest{paths, layout, *workspace->id, workspace->revision}});
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return failed(loaded.error());
  auto skills = port->skill_entries(*loaded);
  if (!skills) co_return failed(PluginError{"PLUGIN_SKILL_INVALID", skills.error()});
  auto snapshot = std::make_shared<PluginRuntimeSnapshot>();
  snapshot->plugins = std::move(loaded->plugins);
  snapshot->skills = std::move(*skills);
  snapshot->workspace_id = *workspace->id;
  snapshot->packages_dir = layout.packages.string();
  snapshot->hook_runtime = std::move(loaded->hook_runtime);
  co_return numbered(std::move(snapshot));
}

std::expected<std::vector<PluginMcpServer>, PluginDiagnostic> plugin_mcp_servers(const PluginRecord& plugin) {
  auto invalid = [&](std::string message) {
    return std::unexpected(PluginDiagnostic{plugin.id, "PLUGIN_MCP_DESCRIPTOR_INVALID", std::move(message)});
  };
  const PluginComponent* mcp = nullptr;
  for (const auto& c : plugin.components) {
    if (c.kind == PluginComponentKind::mcp && c.descriptor_paths) mcp = &c;
  }
  if (!mcp) return invalid("已授权MCP组件缺少inspection descriptor");
  const plugin_fs::path package(plugin.package_dir);
  std::vector<plugin_fs::path> files;
  for (const auto& p : *mcp->descriptor_paths) {
    const plugin_fs::path file = plugin_fs::path(p).is_absolute() ? plugin_fs::path(p) : package / p;
    if (!inside(package, file)) {
      return std::unexpected(PluginDiagnostic{plugin.id, "PLUGIN_MCP_DATA_PATH_INVALID", "插件MCP配置越出已验证包"});
    }
    files.push_back(file);
  }
  std::vector<PluginMcpServer> servers;
  for (const auto& file : files) {
    auto read = read_server_file(plugin, file);
    if (!read) return invalid(std::move(read.error()));
    servers.insert(servers.end(), std::make_move_iterator(read->begin()), std::make_move_iterator(read->end()));
  }
  std::stable_sort(servers.begin(), servers.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return servers;
}

boost::asio::awaitable<PluginMcpSetup> start_plugin_mcp_servers(std::shared_ptr<PluginRuntimePort> port,
                                                                std::shared_ptr<const PluginRuntimeSnapshot> snapshot,
                                                                util::CancellationToken cancel,
                                                                PluginMcpTimings timings) {
  PluginMcpSetup out;
  out.catalogue = std::make_shared<PluginCatalogueSnapshot>();
  if (!port || !snapshot) co_return out;
  auto& diagnostics = out.catalogue->diagnostics;

  // 1.–2. Grants, data paths and the accepted servers within the run's limit.
  std::vector<PluginMcpServer> accepted;
  for (const auto& plugin : snapshot->plugins) {
    if (!plugin.has(PluginComponentKind::skill) && !plugin.has(PluginComponentKind::mcp)) continue;
    out.granted_paths.push_back(plugin.package_dir);
    if (auto data = port->prepare_process_data_path(plugin)) {
      out.granted_paths.push_back(*data);
    } else {
      diagnostics.push_back({plugin.id, "PLUGIN_PROCESS_DATA_PATH_INVALID", data.error()});
    }
  }
  for (const auto& plugin : snapshot->plugins) {
    if (!plugin.has(PluginComponentKind::mcp)) continue;
    auto servers = plugin_mcp_servers(plugin);
    if (!servers) {
      diagnostics.push_back(std::move(servers.error()));
      continue;
    }
    const std::size_t allowance = accepted.size() >= kMaxPluginMcpServers ? 0 : kMaxPluginMcpServers - accepted.size();
    if (servers->size() > allowance) {
      diagnostics.push_back({plugin.id, "PLUGIN_MCP_SERVER_LIMIT",
                             fmt::format("run最多连接{}个插件MCP server；其余已跳过", kMaxPluginMcpServers)});
      servers->resize(allowance);
    }
    for (auto& server : *servers) {
      if (auto prepared = port->prepare_server_data_path(server); !prepared) {
        diagnostics.push_back({plugin.id, "PLUGIN_MCP_DATA_PATH_INVALID", prepared.error()});
        continue;
      }
      accepted.push_back(std::move(server));
    }
  }
  if (accepted.empty()) co_return out;

  // 3.–5. All starts together, against the deadline and the run's cancellation.
  auto executor = co_await boost::asio::this_coro::executor;
  auto set = std::make_shared<StartSet>(executor, accepted.size());
  StopPendingOnDrop drop_guard{set};
  set->pending = accepted.size();
  for (std::size_t i = 0; i < accepted.size(); ++i) {
    boost::asio::co_spawn(
        executor, port->start_server(accepted[i]),
        boost::asio::bind_cancellation_slot(set->signals[i]->slot(), [set, i, port](std::exception_ptr e, StartResult r) {
          set->results[i] = e ? StartResult(std::unexpected(PluginError{"PLUGIN_MCP_SETUP_FAILED", util::panic_text(e)}))
                              : std::move(r);
          --set->pending;
          set->poke();
        }));
  }
  boost::asio::co_spawn(executor, watch_cancel(cancel, set),
                        boost::asio::bind_cancellation_slot(set->watch.slot(), [](std::exception_ptr) {}));
  const auto deadline = std::chrono::steady_clock::now() + timings.setup;
  while (set->pending > 0 && !set->run_cancelled) {
    if (std::chrono::steady_clock::now() >= deadline) {
      set->deadline_passed = true;
      break;
    }
    co_await set->wait(deadline);
  }
  set->watch.emit(boost::asio::cancellation_type::terminal);
  std::vector<bool> excluded(accepted.size(), false);
  for (std::size_t i = 0; i < accepted.size(); ++i) {
    if (set->results[i]) continue;
    excluded[i] = true;
    if (set->run_cancelled) {
      diagnostics.push_back({accepted[i].plugin_id, "PLUGIN_MCP_SETUP_CANCELLED", "run取消时插件MCP初始化尚未完成，已关闭"});
    } else {
      diagnostics.push_back(
          {accepted[i].plugin_id, "PLUGIN_MCP_SETUP_TIMEOUT", "插件MCP初始化超过run级30秒预算，已从本run排除"});
    }
  }
  // 6. The excluded servers close together; at most the closing bound is waited for.
  set->stop_pending();
  const auto closing_deadline = std::chrono::steady_clock::now() + timings.closing;
  while (set->pending > 0 && std::chrono::steady_clock::now() < closing_deadline) co_await set->wait(closing_deadline);

  // 4. and 7. Finished servers in catalogue order, then their completion steps.
  std::vector<StartedPluginServer> started;
  for (std::size_t i = 0; i < accepted.size(); ++i) {
    if (excluded[i] || !set->results[i]) continue;
    auto& result = *set->results[i];
    if (!result) {
      diagnostics.push_back({accepted[i].plugin_id, result.error().code, result.error().message});
      continue;
    }
    started.push_back(StartedPluginServer{accepted[i], *result});
  }
  for (auto& server : started) {
    auto completing = port->complete_server(server);
    auto completed = co_await std::move(completing);
    if (!completed) {
      diagnostics.push_back({server.server.plugin_id, completed.error().code, completed.error().message});
      continue;
    }
    out.catalogue->servers.push_back(std::move(server));
  }
  co_return out;
}

boost::asio::awaitable<std::shared_ptr<PluginHookSnapshot>> setup_plugin_hooks(
    std::shared_ptr<PluginRuntimePort> port, std::shared_ptr<const PluginRuntimeSnapshot> snapshot,
    util::HostPaths paths, std::vector<std::string> input_baseline) {
  auto out = std::make_shared<PluginHookSnapshot>();
  if (!port || !snapshot || snapshot->plugins.empty()) co_return out;
  out->plugins = snapshot->plugins;
  auto hooking = db::run_db_job(PluginHookJob{port, snapshot->plugins, std::move(paths), std::move(input_baseline)});
  auto set = co_await std::move(hooking);
  if (!set) {
    out->diagnostics.push_back({"workspace", "PLUGIN_HOOK_SETUP_FAILED", set.error()});
    co_return out;
  }
  out->hooks = std::move(set->hooks);
  out->diagnostics = std::move(set->diagnostics);
  co_return out;
}

}  // namespace hadrel::app::agent_setup
#pragma GCC diagnostic pop
