#include <hadrel_lib/agent/setup/plugin_mcp_tools.hpp>
#include <hadrel_lib/agent/setup/plugin_mcp_warmup.hpp>

#include <fake_mcp_session.hpp>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>


namespace hadrel::app::agent_setup {
namespace {

using extensions::PluginMcpCatalog;
using extensions::PluginMcpServerState;
using test_support::FakeMcpStarter;
using test_support::listed_tool;
using namespace std::chrono_literals;

class PluginMcpWarmupTest : public ::testing::Test {
 protected:
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return test_support::run_io_task(io, std::move(task));
  }

  std::shared_ptr<PluginMcpCatalog> catalog(const std::vector<std::string>& servers,
                                           extensions::PluginMcpCatalogLimits limits = {1h, 1h}) {
    std::vector<extensions::PluginMcpServerEntry> entries;
    for (const auto& s : servers) entries.push_back(extensions::plugin_mcp_server_entry("plug", "", s, {{"command", "x"}}));
    return PluginMcpCatalog::create(std::move(entries), starter, util::CancellationToken(), io.get_executor(), limits).value();
  }

  PluginMcpWarmup warm(std::shared_ptr<PluginMcpCatalog> c, util::CancellationToken cancel = {},
                       std::chrono::milliseconds deadline = 1h, std::size_t in_flight = 4) {
    return run(warm_plugin_mcp_catalog(std::move(c), std::move(cancel), std::chrono::steady_clock::now() + deadline, in_flight));
  }

  boost::asio::io_context io;
  std::shared_ptr<FakeMcpStarter> starter = std::make_shared<FakeMcpStarter>();
};

TEST_F(PluginMcpWarmupTest, AnEmptyCatalogIsWarmAtOnceWithNoTools) {
  auto c = catalog({});
  EXPECT_EQ(warm(c), PluginMcpWarmup::completed);
  EXPECT_TRUE(run(collect_plugin_mcp_tools(c)).value().empty());
}

TEST_F(PluginMcpWarmupTest, EveryServerReachesAnOutcomeAndOnlyReadyOnesGiveTools) {
  starter->servers["files"].tools = {listed_tool("read", "Read a file"), listed_tool("list")};
  starter->servers["login"].start_error = extensions::McpError{"authorise first", "MCP_AUTH_REQUIRED"};
  starter->servers["broken"].list_error = extensions::McpError{"bad tool list", std::nullopt};
  starter->servers["more"].tools = {listed_tool("ping")};
  auto c = catalog({"files", "login", "broken", "more"});
  EXPECT_EQ(warm(c, {}, 1h, 2), PluginMcpWarmup::completed);
  EXPECT_EQ(c->outcome("login")->state, PluginMcpServerState::auth_required);
  EXPECT_EQ(c->outcome("broken")->message, "bad tool list");

  auto entries = run(collect_plugin_mcp_tools(c)).value();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].server, "files");
  EXPECT_EQ(entries[0].tool.name, "read");
  EXPECT_EQ(entries[0].tool.description, "Read a file");
  EXPECT_TRUE(entries[0].name.starts_with("pmcp_") && entries[0].name.ends_with("__files__read")) << entries[0].name;
  EXPECT_EQ(entries[1].tool.name, "list");
  EXPECT_EQ(entries[2].server, "more");
}

TEST_F(PluginMcpWarmupTest, TheDeadlineLeavesLaterServersUnstarted) {
  starter->servers["slow"].start_hangs = true;
  auto c = catalog({"slow", "later"});
  EXPECT_EQ(warm(c, {}, 20ms, 1), PluginMcpWarmup::timed_out);
  EXPECT_EQ(starter->log->read(starter->log->started), (std::vector<std::string>{"slow"}));
  EXPECT_FALSE(c->outcome("later"));
}

TEST_F(PluginMcpWarmupTest, CancellingTheRunEndsTheWarmup) {
  starter->servers["slow"].start_hangs = true;
  auto c = catalog({"slow"});
  util::CancellationToken cancel;
  starter->on_start = [cancel](const std::string&) { cancel.cancel(); };
  EXPECT_EQ(warm(c, cancel), PluginMcpWarmup::cancelled);
  starter->on_start = nullptr;
  EXPECT_EQ(starter->log->read(starter->log->started), (std::vector<std::string>{"slow"}));

  util::CancellationToken already;
  already.cancel();
  EXPECT_EQ(warm(catalog({"other"}), already), PluginMcpWarmup::cancelled);
}

TEST_F(PluginMcpWarmupTest, ANameCollisionFailsTheWholeCollection) {
  // The two server names sanitise alike and their tool identities hash alike.
  starter->servers["s!?&~v"].tools = {listed_tool("t")};
  starter->servers["s!.$#+v"].tools = {listed_tool("t")};
  auto c = catalog({"s!?&~v", "s!.$#+v"});
  EXPECT_EQ(warm(c), PluginMcpWarmup::completed);
  auto collected = run(collect_plugin_mcp_tools(c));
  ASSERT_FALSE(collected);
  EXPECT_EQ(collected.error(), "plugin MCP tool name collision for `pmcp_366e8b24__sv__t`");
}

TEST_F(PluginMcpWarmupTest, CloseStopsEverythingWithinItsBudget) {
  EXPECT_NO_THROW(run(close_plugin_mcp_catalog(catalog({}), 1h)));  // nothing to close: at once

  starter->servers["a"].close_hangs = true;
  starter->servers["a"].tools = {listed_tool("t")};
  starter->servers["b"].tools = {listed_tool("t")};
  auto c = catalog({"a", "b"});
  EXPECT_EQ(warm(c), PluginMcpWarmup::completed);
  run(close_plugin_mcp_catalog(c, 20ms));
  EXPECT_TRUE(c->is_closed());
  EXPECT_TRUE(c->cancellation().is_cancelled());
  // The hanging close used up the budget, so the next session was dropped unclosed.
  EXPECT_TRUE(starter->log->read(starter->log->closed).empty());
  EXPECT_EQ(run(collect_plugin_mcp_tools(c)).error(), "plugin MCP catalog is closed");
  EXPECT_EQ(run(c->call_tool("b", "t", {}, {})).error().message, "plugin MCP catalog is closed");

  starter->servers["a"].close_hangs = false;
  auto d = catalog({"a", "b"});
  EXPECT_EQ(warm(d), PluginMcpWarmup::completed);
  run(close_plugin_mcp_catalog(d, 1h));
  EXPECT_EQ(starter->log->read(starter->log->closed), (std::vector<std::string>{"a", "b"}));
}

TEST_F(PluginMcpWarmupTest, TheEndOfLoopSetupClosesTheRunsCatalogs) {
  starter->servers["a"].tools = {listed_tool("t")};
  auto c = catalog({"a"});
  EXPECT_EQ(warm(c), PluginMcpWarmup::completed);
  auto tools = std::make_shared<PluginCatalogueSnapshot>();
  tools->catalogs.push_back(c);
  { PluginMcpCloseGuard guard(tools); }
  EXPECT_TRUE(c->is_closed());
  io.restart();
  io.run();
  EXPECT_EQ(starter->log->read(starter->log->closed), (std::vector<std::string>{"a"}));
}

TEST_F(PluginMcpWarmupTest, SeveralCatalogsWarmTogetherAndReportWhatWasUnfinished) {
  starter->servers["a"].tools = {listed_tool("t")};
  starter->servers["slow"].list_hangs = true;
  auto first = catalog({"a"});
  auto second = catalog({"slow"});
  auto warmed = run(warm_plugin_mcp_catalogs({first, second}, {}, std::chrono::steady_clock::now() + 20ms, 16, 1h));
  EXPECT_EQ(warmed.end, PluginMcpWarmup::timed_out);
  EXPECT_EQ(warmed.unfinished, (std::vector<std::pair<std::size_t, std::string>>{{1, "slow"}}));
  EXPECT_EQ(first->outcome("a")->state, PluginMcpServerState::ready);
  // The abandoned start was waited for: its session is closed and its catalog stays open.
  EXPECT_EQ(starter->log->read(starter->log->closed), (std::vector<std::string>{"slow"}));
  EXPECT_FALSE(second->is_closed());
}

}  // namespace
}  // namespace hadrel::app::agent_setup
