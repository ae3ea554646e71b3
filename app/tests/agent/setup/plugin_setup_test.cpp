#include <hadrel_lib/agent/setup/plugin_setup.hpp>

#include <hadrel_lib/agent/setup/plugin_mcp_tools.hpp>
#include <hadrel_util/runtime.hpp>

#include <fake_mcp_session.hpp>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <stdexcept>

namespace hadrel::app::agent_setup {
namespace {

namespace fs = std::filesystem;

class FakePluginPort final : public PluginRuntimePort {
 public:
  std::expected<PluginWorkspace, std::string> resolve_workspace(const std::string& work_dir) override {
    if (!fs::exists(work_dir)) return std::unexpected(std::string("no such folder"));
    return workspace;
  }
  std::expected<PluginLoad, PluginError> load(const PluginLoadRequest& request) override {
    last_request = request;
    if (throw_on_load) throw std::runtime_error("loader crashed");
    if (load_error) return std::unexpected(*load_error);
    return PluginLoad{plugins, nullptr};
  }
  std::expected<std::vector<PluginSkill>, std::string> skill_entries(const PluginLoad&) override {
    if (skill_error) return std::unexpected(*skill_error);
    return std::vector<PluginSkill>{};
  }
  std::expected<std::string, std::string> prepare_process_data_path(const PluginRecord& plugin) override {
    return "/data/" + plugin.id;
  }
  std::expected<void, std::string> prepare_server_data_path(const PluginMcpServer&) override { return {}; }
  PluginHookSet setup_hooks(const std::vector<PluginRecord>&, const util::HostPaths&,
                            const std::vector<std::string>& baseline) override {
    seen_baseline = baseline;
    if (throw_on_hooks) throw std::runtime_error("hook loader crashed");
    return PluginHookSet{};
  }

  PluginWorkspace workspace{std::string("ws-1"), "rev-3"};
  std::vector<PluginRecord> plugins;
  std::optional<PluginError> load_error;
  std::optional<std::string> skill_error;
  bool throw_on_load = false;
  bool throw_on_hooks = false;
  std::optional<PluginLoadRequest> last_request;
  std::vector<std::string> seen_baseline;
};

template <class T>
T plugin_on_runtime(boost::asio::awaitable<T> task) {
  auto runtime = util::Runtime::create({1, 1}).value();
  auto done = boost::asio::co_spawn(runtime->executor(), std::move(task), boost::asio::use_future);
  return done.get();
}

template <class T>
T plugin_on_io(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  auto done = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.run();
  return done.get();
}

class PluginSetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("plugin-setup-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "work");
    paths_.data_dir = root_ / "data";
  }
  void TearDown() override { fs::remove_all(root_); }

  // A plugin whose package holds one configuration file with `servers` servers.
  PluginRecord mcp_plugin(const std::string& id, int servers) {
    const fs::path package = root_ / "packages" / id;
    fs::create_directories(package);
    nlohmann::json config = nlohmann::json::object();
    for (int i = 0; i < servers; ++i) config["mcpServers"][fmt_name(i)] = {{"command", "srv"}};
    std::ofstream(package / "mcp.json") << config.dump();
    PluginRecord p;
    p.id = id;
    p.package_dir = package.string();
    p.components.push_back({PluginComponentKind::mcp, std::vector<std::string>{"mcp.json"}});
    return p;
  }
  static std::string fmt_name(int i) { return (i < 10 ? "s0" : "s") + std::to_string(i); }

  std::shared_ptr<PluginRuntimeSnapshot> snapshot_of(std::vector<PluginRecord> plugins) {
    auto s = std::make_shared<PluginRuntimeSnapshot>();
    s->plugins = std::move(plugins);
    return s;
  }

  fs::path root_;
  util::HostPaths paths_;
};

TEST_F(PluginSetupTest, RuntimeLoadFailuresBecomeEmptySnapshotsWithOneDiagnostic) {
  auto port = std::make_shared<FakePluginPort>();
  auto snapshot = plugin_on_runtime(load_plugin_runtime(port, (root_ / "missing").string(), paths_)).value();
  ASSERT_EQ(snapshot->diagnostics.size(), 1u);
  EXPECT_EQ(snapshot->diagnostics[0].code, "WORKSPACE_UNAVAILABLE");
  EXPECT_EQ(snapshot->diagnostics[0].message,
            "当前工作区路径无法打开（" + (root_ / "missing").string() + "）。本轮不加载插件，仍可继续问答；请换一个存在的文件夹。");

  struct Case {
    std::string name;
    std::function<void(FakePluginPort&)> arrange;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"no workspace id", [](FakePluginPort& p) { p.workspace.id.reset(); }, "PLUGIN_WORKSPACE_REQUIRED"},
      {"load failure", [](FakePluginPort& p) { p.load_error = PluginError{"PLUGIN_DB_UNAVAILABLE", "db"}; },
       "PLUGIN_DB_UNAVAILABLE"},
      {"loader panic", [](FakePluginPort& p) { p.throw_on_load = true; }, "PLUGIN_RUNTIME_TASK_FAILED"},
      {"skills", [](FakePluginPort& p) { p.skill_error = "not in cache"; }, "PLUGIN_SKILL_INVALID"},
  };
  for (const auto& c : cases) {
    auto failing = std::make_shared<FakePluginPort>();
    c.arrange(*failing);
    auto s = plugin_on_runtime(load_plugin_runtime(failing, (root_ / "work").string(), paths_)).value();
    ASSERT_EQ(s->diagnostics.size(), 1u) << c.name;
    EXPECT_EQ(s->diagnostics[0].scope, "workspace") << c.name;
    EXPECT_EQ(s->diagnostics[0].code, c.code) << c.name;
    EXPECT_TRUE(s->plugins.empty()) << c.name;
  }
}

TEST_F(PluginSetupTest, LoadedRuntimeCarriesTheStoreLayoutAndNumbersSnapshots) {
  auto port = std::make_shared<FakePluginPort>();
  port->plugins.push_back(mcp_plugin("p1", 1));
  auto first = plugin_on_runtime(load_plugin_runtime(port, (root_ / "work").string(), paths_)).value();
  auto second = plugin_on_runtime(load_plugin_runtime(port, (root_ / "work").string(), paths_)).value();
  EXPECT_EQ(first->plugins.size(), 1u);
  EXPECT_EQ(first->workspace_id, "ws-1");
  EXPECT_EQ(first->packages_dir, (paths_.data_dir / "plugins" / "packages").string());
  EXPECT_EQ(port->last_request->revision, "rev-3");
  EXPECT_EQ(second->request_id, first->request_id + 1);
  // Plugins off (no port) and no runtime at all.
  EXPECT_TRUE(plugin_on_io(load_plugin_runtime(nullptr, "/", paths_)).value()->plugins.empty());
  const auto refused = plugin_on_io(load_plugin_runtime(port, (root_ / "work").string(), paths_));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("插件运行时不可用："));
}

TEST_F(PluginSetupTest, ConfigurationChecksGiveTheirDiagnostics) {
  auto plugin = mcp_plugin("p1", 1);
  plugin.components[0].descriptor_paths.reset();
  EXPECT_EQ(plugin_mcp_servers(plugin).error().message, "已授权MCP组件缺少inspection descriptor");

  plugin = mcp_plugin("p1", 1);
  plugin.components[0].descriptor_paths = std::vector<std::string>{"../escape.json"};
  EXPECT_EQ(plugin_mcp_servers(plugin).error(),
            (PluginDiagnostic{"p1", "PLUGIN_MCP_DATA_PATH_INVALID", "插件MCP配置越出已验证包"}));

  // Exactly 1 MiB is read; one byte more is refused.
  plugin = mcp_plugin("p1", 0);
  const std::string body = R"({"mcpServers":{"a":{}}})";
  for (std::uintmax_t size : {kMaxPluginMcpConfigBytes, kMaxPluginMcpConfigBytes + 1}) {
    std::ofstream(fs::path(plugin.package_dir) / "mcp.json", std::ios::trunc) << body << std::string(size - body.size(), ' ');
    auto servers = plugin_mcp_servers(plugin);
    if (size == kMaxPluginMcpConfigBytes) {
      ASSERT_TRUE(servers);
      EXPECT_EQ(servers->size(), 1u);
    } else {
      EXPECT_EQ(servers.error(), (PluginDiagnostic{"p1", "PLUGIN_MCP_DESCRIPTOR_INVALID", "插件MCP配置超过1 MiB"}));
    }
  }
  std::ofstream(fs::path(plugin.package_dir) / "mcp.json", std::ios::trunc) << "[1,2]";
  EXPECT_EQ(plugin_mcp_servers(plugin).error().code, "PLUGIN_MCP_DESCRIPTOR_INVALID");
}

std::vector<std::string> codes_of(const std::vector<PluginDiagnostic>& diagnostics) {
  std::vector<std::string> codes;
  for (const auto& d : diagnostics) codes.push_back(d.code);
  return codes;
}

TEST_F(PluginSetupTest, ARunStartsAtMostSixteenServersInSortedOrder) {
  auto port = std::make_shared<FakePluginPort>();
  auto starter = std::make_shared<test_support::FakeMcpStarter>();
  auto setup = plugin_on_io(
      start_plugin_mcp_servers(port, snapshot_of({mcp_plugin("p1", 10), mcp_plugin("p2", 7)}), starter, {}));
  EXPECT_EQ(setup.catalogue->servers.size(), 16u);
  EXPECT_EQ(starter->log->read(starter->log->started).size(), 16u);
  EXPECT_EQ(setup.catalogue->catalogs.size(), 2u);  // one session table per plugin
  const auto diagnostics = setup.catalogue->diagnostics();
  ASSERT_EQ(diagnostics.size(), 1u);
  EXPECT_EQ(diagnostics[0], (PluginDiagnostic{"p2", "PLUGIN_MCP_SERVER_LIMIT", "run最多连接16个插件MCP server；其余已跳过"}));
  std::vector<std::string> second;
  for (const auto& s : setup.catalogue->servers) {
    if (s.plugin_id == "p2") second.push_back(s.name);
  }
  EXPECT_EQ(second, (std::vector<std::string>{"s00", "s01", "s02", "s03", "s04", "s05"}));
  EXPECT_EQ(setup.granted_paths.size(), 4u);  // two package folders and two data paths
}

TEST_F(PluginSetupTest, SlowServersAreExcludedAtTheDeadlineAndFailuresBecomeDiagnostics) {
  auto port = std::make_shared<FakePluginPort>();
  auto starter = std::make_shared<test_support::FakeMcpStarter>();
  starter->servers["s00"].tools = {test_support::listed_tool("t")};
  starter->servers["s01"].list_hangs = true;  // opened, but never ready
  starter->servers["s02"].start_error = extensions::McpError{"exit 1", std::nullopt};
  auto setup = plugin_on_io(start_plugin_mcp_servers(port, snapshot_of({mcp_plugin("p1", 3)}), starter, {},
                                                     PluginMcpTimings{std::chrono::milliseconds(20), std::chrono::milliseconds(500)}));
  ASSERT_EQ(setup.catalogue->servers.size(), 1u);
  EXPECT_EQ(setup.catalogue->servers[0].name, "s00");
  EXPECT_EQ(setup.catalogue->by_name.size(), 1u);
  const auto diagnostics = setup.catalogue->diagnostics();
  EXPECT_EQ(codes_of(diagnostics), (std::vector<std::string>{"PLUGIN_MCP_SETUP_TIMEOUT", "PLUGIN_MCP_UNAVAILABLE"}));
  EXPECT_EQ(diagnostics[0].message, "插件MCP初始化超过run级30秒预算，已从本run排除");
  EXPECT_EQ(diagnostics[1].message, "exit 1");
  // The excluded server was closed before the step returned; the kept one stays open.
  EXPECT_EQ(starter->log->read(starter->log->closed), (std::vector<std::string>{"s01"}));
}

TEST_F(PluginSetupTest, CancellingTheRunClosesTheServersStillStarting) {
  auto port = std::make_shared<FakePluginPort>();
  auto starter = std::make_shared<test_support::FakeMcpStarter>();
  starter->servers["s00"].list_hangs = true;
  starter->servers["s01"].list_hangs = true;
  util::CancellationToken cancel;
  boost::asio::io_context io;
  auto done = boost::asio::co_spawn(
      io, start_plugin_mcp_servers(port, snapshot_of({mcp_plugin("p1", 2)}), starter, cancel,
                                   PluginMcpTimings{std::chrono::hours(1), std::chrono::milliseconds(500)}),
      boost::asio::use_future);
  boost::asio::post(io, [&] { cancel.cancel(); });
  io.run();
  auto setup = done.get();
  EXPECT_TRUE(setup.catalogue->servers.empty());
  const auto diagnostics = setup.catalogue->diagnostics();
  ASSERT_EQ(diagnostics.size(), 2u);
  EXPECT_EQ(diagnostics[0], (PluginDiagnostic{"p1", "PLUGIN_MCP_SETUP_CANCELLED", "run取消时插件MCP初始化尚未完成，已关闭"}));
  EXPECT_EQ(starter->log->read(starter->log->closed).size(), 2u);
}

TEST_F(PluginSetupTest, WithoutAnMcpClientEveryServerFailsAsNotAvailable) {
  auto port = std::make_shared<FakePluginPort>();
  auto setup = plugin_on_io(start_plugin_mcp_servers(port, snapshot_of({mcp_plugin("p1", 1)}), nullptr, {}));
  EXPECT_TRUE(setup.catalogue->servers.empty());
  const auto diagnostics = setup.catalogue->diagnostics();
  ASSERT_EQ(diagnostics.size(), 1u);
  EXPECT_EQ(diagnostics[0].code, "PLUGIN_MCP_UNAVAILABLE");
  EXPECT_TRUE(diagnostics[0].message.starts_with("NOT_AVAILABLE_IN_BUILD")) << diagnostics[0].message;
}

TEST_F(PluginSetupTest, ARunGetsOneCatalogPerPluginWithItsDiagnostics) {
  auto port = std::make_shared<FakePluginPort>();
  auto starter = std::make_shared<test_support::FakeMcpStarter>();
  const fs::path dir = root_ / "packages" / "p1";
  fs::create_directories(dir);
  std::ofstream(dir / "mcp.json") << R"({"mcpServers":{"files":{"command":"x"},"off":{"command":"x","enabled":false}}})";
  starter->servers["files"].tools = {test_support::listed_tool("read")};
  PluginRecord plugin{"p1", std::nullopt, dir.string(), {PluginComponent{PluginComponentKind::mcp, std::vector<std::string>{"mcp.json"}}}};
  PluginRecord broken{"p2", std::nullopt, dir.string(), {PluginComponent{PluginComponentKind::mcp, std::nullopt}}};
  auto setup = plugin_on_io(start_plugin_mcp_servers(
      port, snapshot_of({plugin, broken, PluginRecord{"p3", std::nullopt, dir.string(), {}}}), starter, {}));
  const auto& tools = setup.catalogue;
  ASSERT_EQ(tools->catalogs.size(), 1u);
  ASSERT_EQ(tools->by_name.size(), 1u);
  EXPECT_EQ(tools->by_name.begin()->second.entry.tool.name, "read");
  const auto diagnostics = tools->diagnostics();
  ASSERT_EQ(diagnostics.size(), 2u);
  EXPECT_EQ(diagnostics[0].scope, "p2");
  EXPECT_EQ(diagnostics[1], (PluginDiagnostic{"p1", "PLUGIN_MCP_UNAVAILABLE", "plugin MCP `off` is disabled in config"}));
  EXPECT_EQ(plugin_mcp_agent_tools(tools).size(), 2u);

  // A run without plugin MCP servers gets neither catalogs nor tools.
  auto none = plugin_on_io(start_plugin_mcp_servers(port, snapshot_of({}), starter, {}));
  EXPECT_TRUE(none.catalogue->catalogs.empty());
  EXPECT_TRUE(plugin_mcp_agent_tools(none.catalogue).empty());
}

TEST_F(PluginSetupTest, StartedServersListTheirToolsInCatalogueOrderAndANamingFailureCostsOnlyItsServer) {
  auto port = std::make_shared<FakePluginPort>();
  auto starter = std::make_shared<test_support::FakeMcpStarter>();
  starter->servers["s00"].tools = {test_support::listed_tool("a", "Tool a"), test_support::listed_tool("b", "Tool b")};
  starter->servers["s01"].tools = {test_support::listed_tool("!!!")};  // no name can be made of it
  PluginRecord named = mcp_plugin("p1", 2);
  named.display_name = "Files";
  PluginRecord blank = mcp_plugin("p2", 1);
  blank.display_name = "";
  auto setup = plugin_on_io(start_plugin_mcp_servers(port, snapshot_of({named, blank, mcp_plugin("p3", 1)}), starter, {}));
  const auto& catalogue = *setup.catalogue;
  EXPECT_EQ(catalogue.plugin_labels, (std::vector<std::string>{"Files", "p2", "p3"}));

  std::vector<std::string> listed;
  for (const auto& t : catalogue.listed) {
    listed.push_back(catalogue.plugin_labels.at(t.catalog) + "/" + t.entry.server + "/" + t.entry.tool.name);
  }
  EXPECT_EQ(listed, (std::vector<std::string>{"Files/s00/a", "Files/s00/b", "p2/s00/a", "p2/s00/b", "p3/s00/a", "p3/s00/b"}));
  EXPECT_EQ(setup.catalogue->diagnostics(),
            (std::vector<PluginDiagnostic>{
                {"p1", "PLUGIN_MCP_UNAVAILABLE", "plugin MCP tool name must contain an ASCII [A-Za-z0-9_-] segment"}}));
  // The search index takes no tool of a catalog whose tools are not all named.
  EXPECT_EQ(catalogue.by_name.size(), 4u);
  for (const auto& [name, t] : catalogue.by_name) EXPECT_NE(t.catalog, 0u) << name;

  auto direct = plugin_mcp_direct_tools(setup.catalogue);
  ASSERT_EQ(direct.size(), 6u);
  const auto first = direct[0]->definition();
  EXPECT_EQ(first.name, catalogue.listed[0].entry.name);
  EXPECT_EQ(first.description, "[plugin-mcp:Files] Tool a");
  EXPECT_FALSE(first.read_only);
  EXPECT_TRUE(first.destructive);
  EXPECT_EQ(direct[2]->definition().description, "[plugin-mcp:p2] Tool a");
  EXPECT_TRUE(plugin_mcp_direct_tools(nullptr).empty());
}

TEST_F(PluginSetupTest, HookSetUpGetsTheBaselineAndAPanicBecomesADiagnostic) {
  auto port = std::make_shared<FakePluginPort>();
  auto snapshot = snapshot_of({mcp_plugin("p1", 1)});
  auto hooks = plugin_on_runtime(setup_plugin_hooks(port, snapshot, paths_, {"m2", "m1"}));
  EXPECT_TRUE(hooks->diagnostics.empty());
  EXPECT_EQ(port->seen_baseline, (std::vector<std::string>{"m2", "m1"}));
  port->throw_on_hooks = true;
  hooks = plugin_on_runtime(setup_plugin_hooks(port, snapshot, paths_, {}));
  ASSERT_EQ(hooks->diagnostics.size(), 1u);
  EXPECT_EQ(hooks->diagnostics[0].code, "PLUGIN_HOOK_SETUP_FAILED");
  EXPECT_EQ(hooks->diagnostics[0].message, "hook loader crashed");
}

}  // namespace
}  // namespace hadrel::app::agent_setup
