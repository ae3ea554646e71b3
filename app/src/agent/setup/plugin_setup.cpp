#include <hadrel_lib/agent/setup/plugin_setup.hpp>

#include <hadrel_db/db_bridge.hpp>
#include <hadrel_extensions/mcp/plugin_catalog.hpp>
#include <hadrel_lib/agent/setup/plugin_mcp_tools.hpp>
#include <hadrel_lib/agent/setup/plugin_mcp_warmup.hpp>
#include <hadrel_util/runtime.hpp>
#include <hadrel_util/task_spawner.hpp>
#include <hadrel_util/text.hpp>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iterator>
#include <set>
#include <utility>

// g++ 12 inlines the coroutine frame's class-specific operator new (which
// takes its memory from aligned_alloc) into some ramps and then reports the
// matching class-specific operator delete as a mismatch; the pair is correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace hadrel::app::agent_setup {
namespace plugin_setup_detail {

namespace plugin_fs = std::filesystem;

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

std::string_view outcome_code(extensions::PluginMcpServerState state) {
  return state == extensions::PluginMcpServerState::auth_required ? "PLUGIN_MCP_AUTH_REQUIRED" : "PLUGIN_MCP_UNAVAILABLE";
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
                                                                std::shared_ptr<extensions::McpSessionStarter> starter,
                                                                util::CancellationToken cancel,
                                                                PluginMcpTimings timings) {
  const auto setup_deadline = std::chrono::steady_clock::now() + timings.setup;
  PluginMcpSetup out;
  out.catalogue = std::make_shared<PluginCatalogueSnapshot>();
  if (!port || !snapshot) co_return out;
  auto& catalogue = *out.catalogue;
  auto diagnose = [&](PluginDiagnostic d) { catalogue.add_diagnostic(std::move(d)); };

  // 1.–2. Grants, data paths and the accepted servers within the run's limit.
  for (const auto& plugin : snapshot->plugins) {
    if (!plugin.has(PluginComponentKind::skill) && !plugin.has(PluginComponentKind::mcp)) continue;
    out.granted_paths.push_back(plugin.package_dir);
    if (auto data = port->prepare_process_data_path(plugin)) {
      out.granted_paths.push_back(*data);
    } else {
      diagnose({plugin.id, "PLUGIN_PROCESS_DATA_PATH_INVALID", data.error()});
    }
  }
  std::size_t accepted = 0;
  struct PluginServers {
    const PluginRecord* plugin = nullptr;
    std::vector<PluginMcpServer> servers;
  };
  std::vector<PluginServers> by_plugin;  // accepted servers of each plugin, in catalogue order
  for (const auto& plugin : snapshot->plugins) {
    if (!plugin.has(PluginComponentKind::mcp)) continue;
    auto servers = plugin_mcp_servers(plugin);
    if (!servers) {
      diagnose(std::move(servers.error()));
      continue;
    }
    const std::size_t allowance = accepted >= kMaxPluginMcpServers ? 0 : kMaxPluginMcpServers - accepted;
    if (servers->size() > allowance) {
      diagnose({plugin.id, "PLUGIN_MCP_SERVER_LIMIT",
                fmt::format("run最多连接{}个插件MCP server；其余已跳过", kMaxPluginMcpServers)});
      servers->resize(allowance);
    }
    std::vector<PluginMcpServer> kept;
    for (auto& server : *servers) {
      if (auto prepared = port->prepare_server_data_path(server); !prepared) {
        diagnose({plugin.id, "PLUGIN_MCP_DATA_PATH_INVALID", prepared.error()});
        continue;
      }
      kept.push_back(std::move(server));
    }
    accepted += kept.size();
    if (!kept.empty()) by_plugin.push_back(PluginServers{&plugin, std::move(kept)});
  }
  if (by_plugin.empty()) co_return out;

  // One catalog per plugin holds its servers' sessions for the rest of the run.
  auto executor = co_await boost::asio::this_coro::executor;
  std::vector<std::vector<PluginMcpServer>> cataloged;
  for (auto& [plugin, servers] : by_plugin) {
    std::vector<extensions::PluginMcpServerEntry> entries;
    for (const auto& s : servers) {
      entries.push_back(extensions::plugin_mcp_server_entry(s.plugin_id, "", s.name,
                                                            nlohmann::json::parse(s.config, nullptr, false)));
    }
    auto catalog = extensions::PluginMcpCatalog::create(std::move(entries), starter, cancel.child_token(), executor);
    if (!catalog) {
      diagnose({servers.front().plugin_id, std::string(catalog.error().code()), catalog.error().message});
      continue;
    }
    catalogue.catalogs.push_back(std::move(*catalog));
    const bool named = plugin->display_name && !plugin->display_name->empty();
    catalogue.plugin_labels.push_back(named ? *plugin->display_name : plugin->id);
    cataloged.push_back(std::move(servers));
  }

  // 3.–6. All starts together against the run's deadline and cancellation;
  // what is still starting then is excluded, and its closing waited for.
  auto warming = warm_plugin_mcp_catalogs(catalogue.catalogs, cancel, setup_deadline, kMaxPluginMcpServers,
                                          timings.closing);
  const PluginMcpWarmupResult warmed = co_await std::move(warming);
  std::set<std::pair<std::size_t, std::string>> excluded(warmed.unfinished.begin(), warmed.unfinished.end());

  // 4. and 7. Each catalog's servers in catalogue order, then their tools.
  for (std::size_t i = 0; i < catalogue.catalogs.size(); ++i) {
    auto& catalog = catalogue.catalogs[i];
    const std::string& plugin_id = cataloged[i].front().plugin_id;
    std::set<std::string> started;
    for (const auto& server : cataloged[i]) {
      if (excluded.contains({i, server.name})) {
        if (warmed.end == PluginMcpWarmup::cancelled) {
          diagnose({plugin_id, "PLUGIN_MCP_SETUP_CANCELLED", "run取消时插件MCP初始化尚未完成，已关闭"});
        } else {
          diagnose({plugin_id, "PLUGIN_MCP_SETUP_TIMEOUT", "插件MCP初始化超过run级30秒预算，已从本run排除"});
        }
        continue;
      }
      auto outcome = catalog->outcome(server.name);
      if (outcome && outcome->state == extensions::PluginMcpServerState::ready) {
        catalogue.servers.push_back(server);
        started.insert(server.name);
        continue;
      }
      const auto state = outcome ? outcome->state : extensions::PluginMcpServerState::failed;
      diagnose({plugin_id, std::string(outcome_code(state)), outcome ? outcome->message : std::string()});
    }
    // A server whose tools cannot all be named gives none, and its failure
    // once; the search index takes a catalog only when every tool is named.
    auto listing = list_plugin_mcp_server_tools(catalog);
    auto listed = co_await std::move(listing);
    if (!listed) {
      diagnose({plugin_id, "PLUGIN_MCP_UNAVAILABLE", std::move(listed.error())});
      continue;
    }
    const std::size_t first = catalogue.listed.size();
    bool whole = true;
    for (auto& server : *listed) {
      if (!started.contains(server.server)) continue;
      if (!server.tools) {
        whole = false;
        diagnose({plugin_id, "PLUGIN_MCP_UNAVAILABLE", std::move(server.tools.error())});
        continue;
      }
      for (auto& entry : *server.tools) catalogue.listed.push_back(PluginCatalogueSnapshot::Indexed{i, std::move(entry)});
    }
    if (!whole) continue;
    for (std::size_t k = first; k < catalogue.listed.size(); ++k) {
      catalogue.by_name.emplace(catalogue.listed[k].entry.name, catalogue.listed[k]);
    }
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
