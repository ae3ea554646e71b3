#include <hadrel_lib/agent/setup/plugin_mcp_tools.hpp>

#include <fake_mcp_session.hpp>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

namespace hadrel::app::agent_setup {
namespace {

using extensions::PluginMcpCatalog;
using test_support::FakeMcpStarter;
using test_support::listed_tool;
using tools_core::ToolOutput;
using namespace std::chrono_literals;

class PluginMcpToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    starter->servers["files"].tools = {listed_tool("read_file", "Read a text file"), listed_tool("write_file", "Write a file")};
    starter->servers["web"].tools = {listed_tool("fetch", "Fetch a web page and read it")};
    std::vector<extensions::PluginMcpServerEntry> entries;
    for (const auto* s : {"files", "web"}) entries.push_back(extensions::plugin_mcp_server_entry("plug", "", s, {{"command", "x"}}));
    catalog = PluginMcpCatalog::create(std::move(entries), starter, util::CancellationToken(), io.get_executor()).value();
    test_support::run_io_task(io, warm_plugin_mcp_catalog(catalog, {}, std::chrono::steady_clock::now() + 1h, 4));
    tools = std::make_shared<PluginCatalogueSnapshot>();
    tools->catalogs.push_back(catalog);
    auto collected = test_support::run_io_task(io, collect_plugin_mcp_tools(catalog)).value();
    for (auto& e : collected) {
      std::string name = e.name;
      tools->by_name.emplace(std::move(name), PluginCatalogueSnapshot::Indexed{0, std::move(e)});
    }
    auto both = plugin_mcp_agent_tools(tools);
    ASSERT_EQ(both.size(), 2u);
    search = both[0];
    use = both[1];
  }

  ToolOutput call(const tools_core::ToolHandle& tool, nlohmann::json arguments) {
    return test_support::run_io_task(io, tool->execute(std::move(arguments), context));
  }

  std::string name_of(const std::string& server, const std::string& tool) {
    for (const auto& [name, t] : tools->by_name) {
      if (t.entry.server == server && t.entry.tool.name == tool) return name;
    }
    return {};
  }

  boost::asio::io_context io;
  std::shared_ptr<FakeMcpStarter> starter = std::make_shared<FakeMcpStarter>();
  std::shared_ptr<PluginMcpCatalog> catalog;
  std::shared_ptr<PluginCatalogueSnapshot> tools;
  tools_core::ToolHandle search, use;
  tools_core::ToolContext context;
};

TEST_F(PluginMcpToolsTest, OperationsFollowEachToolsOwnDefinition) {
  struct Case {
    tools_core::ToolHandle tool;
    std::string name;
    bool read_only;
    types::EffectClass effect;
    std::string risk;
  } cases[] = {
      {search, "search_plugin_mcp_tool", true, types::EffectClass::pure_read, "read"},
      {use, "use_plugin_mcp_tool", false, types::EffectClass::unknown, "high"},
  };
  for (const auto& c : cases) {
    const auto d = c.tool->definition();
    EXPECT_EQ(d.name, c.name);
    EXPECT_EQ(d.read_only, c.read_only) << c.name;
    EXPECT_EQ(d.destructive, !c.read_only) << c.name;
    EXPECT_EQ(c.tool->effect_profile().effect_class, c.effect) << c.name;
    const auto hints = c.tool->execution_hints();
    EXPECT_TRUE(hints.capability_ids.empty());
    EXPECT_FALSE(hints.demand_gated);
    EXPECT_EQ(hints.discovery, tools_core::ToolDiscovery::deferred);
    auto profile = test_support::run_io_task(io, c.tool->permission_profile(nlohmann::json::object(), context));
    ASSERT_TRUE(profile);
    EXPECT_EQ(*profile, tools_core::permission_profile_from_definition(d)) << c.name;
    EXPECT_EQ(profile->risk, c.risk) << c.name;
  }
  EXPECT_EQ(use->definition().description, "Call an exact pmcp_ tool name returned by search_plugin_mcp_tool.");
  EXPECT_EQ(search->definition().input_schema["required"], nlohmann::json::array({"query"}));
  EXPECT_EQ(use->definition().input_schema["required"], nlohmann::json::array({"tool_name"}));
}

TEST_F(PluginMcpToolsTest, SearchRanksByMatchedTermsThenByName) {
  const auto out = call(search, {{"query", "  FILE   read "}});
  ASSERT_FALSE(out.is_error) << out.text;
  const std::string read = name_of("files", "read_file");
  const std::string write = name_of("files", "write_file");
  const std::string fetch = name_of("web", "fetch");
  // read_file matches both terms; write_file and fetch one each, in name order.
  const std::string first = "- **" + read + "** (server=files)\n  Read a text file\n  schema: {\"type\":\"object\"}";
  EXPECT_TRUE(out.text.starts_with(first + "\n\n")) << out.text;
  const auto at_write = out.text.find(write);
  const auto at_fetch = out.text.find(fetch);
  ASSERT_NE(at_write, std::string::npos);
  ASSERT_NE(at_fetch, std::string::npos);
  EXPECT_EQ(at_write < at_fetch, write < fetch);
  EXPECT_EQ(call(search, {{"query", "read file"}}), call(search, {{"query", "READ\tFILE"}}));
}

TEST_F(PluginMcpToolsTest, SearchLimitsAndRefusals) {
  auto count = [](const ToolOutput& o) { return std::count(o.text.begin(), o.text.end(), '*') / 4; };
  struct Case {
    nlohmann::json limit;
    long expected;
  } cases[] = {{0, 1}, {2, 2}, {100, 3}, {"2", 3}, {-1, 3}, {1.5, 3}};
  for (const auto& c : cases) EXPECT_EQ(count(call(search, {{"query", "e"}, {"limit", c.limit}})), c.expected) << c.limit;

  EXPECT_EQ(call(search, {{"query", "   "}}), tools_core::tool_output_error("query 不能为空"));
  EXPECT_EQ(call(search, nlohmann::json::array()), tools_core::tool_output_error("query 不能为空"));
  EXPECT_EQ(call(search, {{"query", "zzz"}}), tools_core::tool_output_text("未匹配到当前run已授权的插件MCP工具"));
}

TEST_F(PluginMcpToolsTest, UseCallsTheNamedToolAndReportsItsOutcome) {
  const std::string read = name_of("files", "read_file");
  auto out = call(use, {{"tool_name", "  " + read + " "}});
  EXPECT_EQ(out, tools_core::tool_output_text("ok"));
  ASSERT_EQ(starter->log->calls.size(), 1u);
  EXPECT_EQ(starter->log->calls[0].first, "files/read_file");
  EXPECT_EQ(starter->log->calls[0].second, nlohmann::json::object());

  starter->servers["web"].call_result = {{"content", {{{"type", "text"}, {"text", "404"}}}}, {"isError", true}};
  EXPECT_EQ(call(use, {{"tool_name", name_of("files", "write_file")}, {"tool_input", {{"path", "a"}}}}).text, "ok");
  EXPECT_EQ(starter->log->calls[1].second, (nlohmann::json{{"path", "a"}}));

  EXPECT_EQ(call(use, {{"tool_name", "pmcp_nothing"}}),
            tools_core::tool_output_error("未找到插件MCP工具 `pmcp_nothing`；请先调用search_plugin_mcp_tool"));

  test_support::run_io_task(io, close_plugin_mcp_catalog(catalog, 1h));
  EXPECT_EQ(call(use, {{"tool_name", read}}), tools_core::tool_output_error("plugin MCP catalog is closed"));
  EXPECT_EQ(call(search, {{"query", "read"}}), tools_core::tool_output_error("plugin MCP catalog is closed"));
}

TEST_F(PluginMcpToolsTest, ServerErrorsReachTheModelAsErrorOutputs) {
  starter->servers["solo"].tools = {listed_tool("fail")};
  starter->servers["solo"].call_result = {{"content", {{{"type", "text"}, {"text", "404"}}}}, {"isError", true}};
  auto c = PluginMcpCatalog::create({extensions::plugin_mcp_server_entry("plug", "", "solo", {{"command", "x"}})}, starter,
                                    util::CancellationToken(), io.get_executor())
               .value();
  test_support::run_io_task(io, warm_plugin_mcp_catalog(c, {}, std::chrono::steady_clock::now() + 1h, 4));
  auto run_tools = std::make_shared<PluginCatalogueSnapshot>();
  run_tools->catalogs.push_back(c);
  auto collected = test_support::run_io_task(io, collect_plugin_mcp_tools(c)).value();
  for (auto& e : collected) {
    std::string name = e.name;
    run_tools->by_name.emplace(name, PluginCatalogueSnapshot::Indexed{0, std::move(e)});
    EXPECT_EQ(call(plugin_mcp_agent_tools(run_tools)[1], {{"tool_name", name}}), tools_core::tool_output_error("404"));
  }
}

TEST_F(PluginMcpToolsTest, EachListedToolCallsItsServerThroughTheCatalog) {
  tools->plugin_labels = {"Plug"};
  const std::string read = name_of("files", "read_file");
  tools->listed.push_back(tools->by_name.at(read));
  auto direct = plugin_mcp_direct_tools(tools);
  ASSERT_EQ(direct.size(), 1u);
  EXPECT_EQ(direct[0]->definition().name, read);
  EXPECT_EQ(direct[0]->definition().description, "[plugin-mcp:Plug] Read a text file");

  EXPECT_EQ(call(direct[0], {{"path", "a"}}), tools_core::tool_output_text("ok"));
  EXPECT_EQ(call(direct[0], nullptr), tools_core::tool_output_text("ok"));
  ASSERT_EQ(starter->log->calls.size(), 2u);
  EXPECT_EQ(starter->log->calls[0], (std::pair<std::string, nlohmann::json>{"files/read_file", {{"path", "a"}}}));
  EXPECT_EQ(starter->log->calls[1].second, nlohmann::json::object());

  test_support::run_io_task(io, close_plugin_mcp_catalog(catalog, 1h));
  EXPECT_EQ(call(direct[0], {{"path", "a"}}), tools_core::tool_output_error("plugin MCP catalog is closed"));
  EXPECT_EQ(starter->log->calls.size(), 2u);  // the server was not asked
}

TEST_F(PluginMcpToolsTest, ADirectCallEndsWithinTheCatalogsCallLimit) {
  starter->servers["stuck"].tools = {listed_tool("wait", "Waits")};
  starter->servers["stuck"].call_hangs = true;
  auto c = PluginMcpCatalog::create({extensions::plugin_mcp_server_entry("plug", "", "stuck", {{"command", "x"}})},
                                    starter, util::CancellationToken(), io.get_executor(),
                                    extensions::PluginMcpCatalogLimits{1h, 1ms})
               .value();
  test_support::run_io_task(io, warm_plugin_mcp_catalog(c, {}, std::chrono::steady_clock::now() + 1h, 4));
  auto run_tools = std::make_shared<PluginCatalogueSnapshot>();
  run_tools->catalogs.push_back(c);
  run_tools->plugin_labels = {"plug"};
  auto collected = test_support::run_io_task(io, collect_plugin_mcp_tools(c)).value();
  for (auto& e : collected) run_tools->listed.push_back(PluginCatalogueSnapshot::Indexed{0, std::move(e)});
  auto direct = plugin_mcp_direct_tools(run_tools);
  ASSERT_EQ(direct.size(), 1u);
  EXPECT_EQ(call(direct[0], nlohmann::json::object()), tools_core::tool_output_error("plugin MCP operation timed out"));
}

TEST_F(PluginMcpToolsTest, DiagnosticsAloneBringTheToolsAndAnswerTheSearch) {
  EXPECT_TRUE(plugin_mcp_agent_tools(nullptr).empty());
  EXPECT_TRUE(plugin_mcp_agent_tools(std::make_shared<PluginCatalogueSnapshot>()).empty());
  auto only = std::make_shared<PluginCatalogueSnapshot>();
  only->add_diagnostic({"p1", "PLUGIN_MCP_AUTH_REQUIRED", "authorise first"});
  only->add_diagnostic({"p2", "PLUGIN_MCP_UNAVAILABLE", "plugin MCP x timed out"});
  auto both = plugin_mcp_agent_tools(only);
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[0]->definition().description,
            "Search tools exposed by this run's authorized Codex plugins. 2 plugin MCP component(s) were unavailable; "
            "inspect plugin runtime diagnostics.");
  EXPECT_EQ(call(both[0], {{"query", "x"}}),
            tools_core::tool_output_error(
                "p1 [PLUGIN_MCP_AUTH_REQUIRED] authorise first; p2 [PLUGIN_MCP_UNAVAILABLE] plugin MCP x timed out"));
  EXPECT_EQ(search->definition().description, "Search tools exposed by this run's authorized Codex plugins. ");
}

}  // namespace
}  // namespace hadrel::app::agent_setup
