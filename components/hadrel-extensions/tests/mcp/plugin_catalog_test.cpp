#include <hadrel_extensions/mcp/plugin_catalog.hpp>

#include <fake_mcp_session.hpp>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

namespace hadrel::extensions {
namespace {

using test_support::FakeMcpServer;
using test_support::FakeMcpStarter;
using test_support::listed_tool;
using namespace std::chrono_literals;

class PluginCatalogTest : public ::testing::Test {
 protected:
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return test_support::run_io_task(io, std::move(task));
  }

  std::shared_ptr<PluginMcpCatalog> catalog(std::vector<PluginMcpServerEntry> entries, bool with_starter = true) {
    PluginMcpCatalogLimits limits{20ms, 20ms};
    return PluginMcpCatalog::create(std::move(entries), with_starter ? starter : nullptr, util::CancellationToken(),
                                    io.get_executor(), limits)
        .value();
  }

  static PluginMcpServerEntry entry(std::string name, nlohmann::json config = {{"command", "srv"}}) {
    return plugin_mcp_server_entry("plug", "", std::move(name), std::move(config));
  }

  boost::asio::io_context io;
  std::shared_ptr<FakeMcpStarter> starter = std::make_shared<FakeMcpStarter>();
};

TEST_F(PluginCatalogTest, EntriesReadTheirSwitchAndLaunch) {
  EXPECT_FALSE(entry("a", {{"command", "x"}, {"enabled", false}}).enabled);
  EXPECT_TRUE(entry("a", {{"url", "http://127.0.0.1:9/mcp"}}).enabled);
  EXPECT_FALSE(entry("a", {{"url", "http://127.0.0.1:9/mcp"}}).config_problem);
  EXPECT_TRUE(entry("a", {{"args", {"x"}}}).config_problem);
  EXPECT_TRUE(entry("a", nlohmann::json::array()).config_problem);
}

TEST_F(PluginCatalogTest, StartOutcomesNameTheServer) {
  auto disabled = entry("off", {{"command", "x"}, {"enabled", false}});
  auto invalid = entry("bad", {{"args", {"x"}}});
  auto secret = entry("secret");
  secret.missing_credential = "env_vars.API_KEY";
  starter->servers["auth"].start_error = McpError{"token needed", std::string(kMcpAuthRequiredCode)};
  starter->servers["boom"].start_error = McpError{"exit status 2", std::nullopt};
  starter->servers["slow"].start_hangs = true;
  starter->servers["slowlist"].list_hangs = true;
  starter->servers["listfail"].list_error = McpError{"bad tool list", std::nullopt};
  starter->servers["good"].tools = {listed_tool("read"), listed_tool("write")};
  auto c = catalog({disabled, invalid, secret, entry("auth"), entry("boom"), entry("slow"), entry("slowlist"),
                    entry("listfail"), entry("good")});

  struct Case {
    std::string server;
    PluginMcpServerState state;
    std::string message;
  } cases[] = {
      {"off", PluginMcpServerState::failed, "plugin MCP `off` is disabled in config"},
      {"bad", PluginMcpServerState::failed, "plugin MCP `bad` 含不可执行配置：command: a server needs a \"command\" or a \"url\""},
      {"secret", PluginMcpServerState::auth_required, "plugin MCP `secret` 缺少显式宿主凭据：env_vars.API_KEY"},
      {"auth", PluginMcpServerState::auth_required, "token needed"},
      {"boom", PluginMcpServerState::failed, "exit status 2"},
      {"slow", PluginMcpServerState::failed, "plugin MCP slow timed out"},
      {"slowlist", PluginMcpServerState::failed, "plugin MCP slowlist timed out"},
      {"listfail", PluginMcpServerState::failed, "bad tool list"},
      {"good", PluginMcpServerState::ready, ""},
      {"nowhere", PluginMcpServerState::failed, "plugin MCP server `nowhere` is not in this catalog"},
  };
  for (const auto& k : cases) {
    auto outcome = run(c->start_server(k.server, util::CancellationToken()));
    EXPECT_EQ(outcome.state, k.state) << k.server;
    EXPECT_EQ(outcome.message, k.message) << k.server;
  }
  // Configuration refusals never reach the MCP client.
  auto started = starter->log->read(starter->log->started);
  EXPECT_EQ(started, (std::vector<std::string>{"auth", "boom", "slow", "slowlist", "listfail", "good"}));
  // A session whose listing failed is closed, never kept.
  EXPECT_EQ(starter->log->read(starter->log->closed), (std::vector<std::string>{"slowlist", "listfail"}));
  EXPECT_EQ(c->outcome("good")->tools.size(), 2u);
  EXPECT_FALSE(c->outcome("nowhere"));
}

TEST_F(PluginCatalogTest, WithoutAnMcpClientAStartIsNotAvailable) {
  auto c = catalog({entry("a")}, false);
  auto outcome = run(c->start_server("a", util::CancellationToken()));
  EXPECT_EQ(outcome.state, PluginMcpServerState::failed);
  EXPECT_TRUE(outcome.message.starts_with("NOT_AVAILABLE_IN_BUILD")) << outcome.message;
}

TEST_F(PluginCatalogTest, AStoppedStartEndsCancelled) {
  starter->servers["slow"].start_hangs = true;
  PluginMcpCatalogLimits limits{1h, 1h};
  auto c = PluginMcpCatalog::create({entry("slow")}, starter, util::CancellationToken(), io.get_executor(), limits).value();
  util::CancellationToken stop;
  stop.cancel();
  EXPECT_EQ(run(c->start_server("slow", stop)).message, "plugin MCP operation cancelled");
}

TEST_F(PluginCatalogTest, BuildingNeedsARuntime) {
  auto built = PluginMcpCatalog::create({}, starter, util::CancellationToken());
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().kind, PluginMcpErrorKind::failed);
  EXPECT_EQ(built.error().message, "plugin MCP catalog needs a TaskSpawner: task runtime is unavailable");
}

TEST_F(PluginCatalogTest, CallsGoToListedToolsOfReadyServers) {
  starter->servers["good"].tools = {listed_tool("read")};
  starter->servers["slowcall"].tools = {listed_tool("wait")};
  starter->servers["slowcall"].call_hangs = true;
  starter->servers["boom"].start_error = McpError{"exit status 2", std::nullopt};
  auto c = catalog({entry("good"), entry("slowcall"), entry("boom")});
  for (const auto* s : {"good", "slowcall", "boom"}) run(c->start_server(s, util::CancellationToken()));

  auto called = run(c->call_tool("good", "read", {{"path", "a"}}, util::CancellationToken()));
  ASSERT_TRUE(called);
  EXPECT_EQ(mcp_call_result_text(*called), "ok");
  EXPECT_EQ(starter->log->calls.at(0).second, (nlohmann::json{{"path", "a"}}));

  struct Case {
    std::string server, tool;
    PluginMcpErrorKind kind;
    std::string message;
  } cases[] = {
      {"good", "drop", PluginMcpErrorKind::not_allowed, "plugin MCP tool `drop` is not an allowed listed target on `good`"},
      {"slowcall", "wait", PluginMcpErrorKind::timeout, "plugin MCP operation timed out"},
      {"boom", "x", PluginMcpErrorKind::failed, "exit status 2"},
      {"gone", "x", PluginMcpErrorKind::unknown, "plugin MCP server `gone` is not in this catalog"},
  };
  for (const auto& k : cases) {
    auto failed = run(c->call_tool(k.server, k.tool, nlohmann::json::object(), util::CancellationToken()));
    ASSERT_FALSE(failed) << k.server;
    EXPECT_EQ(failed.error().kind, k.kind) << k.server;
    EXPECT_EQ(failed.error().message, k.message) << k.server;
  }
  EXPECT_EQ((PluginMcpError{"", PluginMcpErrorKind::timeout}.code()), "PLUGIN_MCP_TIMEOUT");

  util::CancellationToken caller;
  caller.cancel();
  EXPECT_EQ(run(c->call_tool("good", "read", {}, caller)).error().message, "plugin MCP operation cancelled");
  c->mark_closed();
  auto closed = run(c->call_tool("good", "read", {}, util::CancellationToken()));
  EXPECT_EQ(closed.error().message, "plugin MCP catalog is closed");
  EXPECT_EQ(closed.error().code(), "PLUGIN_MCP_UNAVAILABLE");
}

TEST_F(PluginCatalogTest, ClosingTakesTheSessionsAndRefusesNewOnes) {
  starter->servers["a"].tools = {listed_tool("t")};
  auto c = catalog({entry("a"), entry("b")});
  run(c->start_server("a", util::CancellationToken()));
  c->mark_closed();
  EXPECT_TRUE(c->cancellation().is_cancelled());
  EXPECT_EQ(run(c->take_sessions()).size(), 1u);
  EXPECT_TRUE(run(c->take_sessions()).empty());
  c->drop_server_state();
  EXPECT_FALSE(c->outcome("a"));
  EXPECT_EQ(run(c->start_server("b", util::CancellationToken())).message, "plugin MCP catalog is closed");
  EXPECT_EQ(run(c->list_server_tools()).error().message, "plugin MCP catalog is closed");
  EXPECT_EQ(c->intern_tool_name("a", "t").error(), "plugin MCP catalog is closed");
}

TEST(McpCallResultText, TextContentOrTheWholeResult) {
  nlohmann::json two = {{"content", {{{"type", "text"}, {"text", "a"}}, {{"type", "image"}}, {{"type", "text"}, {"text", "b"}}}}};
  EXPECT_EQ(mcp_call_result_text(two), "a\nb");
  nlohmann::json structured = {{"structuredContent", {{"n", 1}}}, {"isError", true}};
  EXPECT_EQ(mcp_call_result_text(structured), structured.dump());
  EXPECT_TRUE(mcp_call_result_is_error(structured));
  EXPECT_FALSE(mcp_call_result_is_error(two));
}

}  // namespace
}  // namespace hadrel::extensions
