#include <hadrel_lib/agent/setup/mcp_tool_exposure.hpp>

#include <gtest/gtest.h>

#include "../tools/tool_list_fakes.hpp"

namespace hadrel::app::agent_setup {
namespace {

using agent_tools::tool_list_fakes::named;
using agent_tools::tool_list_fakes::names_of;

std::vector<McpManagerTool> mcp_server_tools(const std::string& server, int n, std::uint64_t bytes = 100) {
  std::vector<McpManagerTool> out;
  for (int i = 0; i < n; ++i) out.push_back({named("mcp__" + server + "__t" + std::to_string(i)), bytes});
  return out;
}

std::vector<tools_core::ToolHandle> mcp_meta_tools() { return {named("search_mcp_tool"), named("use_mcp_tool")}; }

TEST(McpBudgets, ValuesParseAsPlusDigitsWithZeroForNoLimit) {
  const std::vector<std::pair<std::optional<std::string>, std::uint64_t>> cases = {
      {std::nullopt, 48}, {std::string(""), 48}, {std::string("abc"), 48}, {std::string("-5"), 48},
      {std::string(" +12 "), 12}, {std::string("0"), 0}, {std::string("99999999999999999999"), 48},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(mcp_budget_value(value, 48), expected) << value.value_or("<unset>");
}

TEST(McpServerKey, TextBetweenThePrefixAndTheNextSeparator) {
  EXPECT_EQ(mcp_server_key("mcp__files__read"), "files");
  EXPECT_EQ(mcp_server_key("mcp__files"), "_unknown");
  EXPECT_EQ(mcp_server_key("read"), "_unknown");
}

TEST(McpSelection, OneLargeServerOverflowsTheToolBudget) {
  const auto exposure = select_mcp_tools(mcp_server_tools("one", 60), mcp_meta_tools(), false, {});
  EXPECT_EQ(exposure.figures.mode, McpExposureMode::budgeted);
  EXPECT_EQ(exposure.figures.selected_direct, 48u);
  EXPECT_EQ(exposure.figures.omitted, 12u);
  EXPECT_EQ(exposure.figures.meta, 2u);
  EXPECT_EQ(exposure.figures.available_schema_bytes, 6000u);
  EXPECT_EQ(exposure.figures.direct_schema_bytes, 4800u);
  const auto names = names_of(exposure.tools);
  ASSERT_EQ(names.size(), 50u);
  EXPECT_EQ(names[48], "search_mcp_tool");
  EXPECT_EQ(names[49], "use_mcp_tool");
}

TEST(McpSelection, ServersAreTakenInTurnInKeyOrder) {
  auto available = mcp_server_tools("beta", 50);
  const auto alpha = mcp_server_tools("alpha", 10);
  available.insert(available.end(), alpha.begin(), alpha.end());
  const auto names = names_of(select_mcp_tools(available, mcp_meta_tools(), false, {}).tools);
  EXPECT_EQ(names[0], "mcp__alpha__t0");
  EXPECT_EQ(names[1], "mcp__beta__t0");
  EXPECT_EQ(names[18], "mcp__alpha__t9");
  EXPECT_EQ(names[19], "mcp__beta__t9");
  EXPECT_EQ(names[20], "mcp__beta__t10");
  EXPECT_EQ(names[47], "mcp__beta__t37");
}

TEST(McpSelection, ATooLargeSchemaIsSkippedButSmallerOnesFollow) {
  std::vector<McpManagerTool> available = {{named("mcp__s__huge"), 70000}, {named("mcp__s__small"), 10}};
  const auto exposure = select_mcp_tools(available, mcp_meta_tools(), false, {});
  EXPECT_EQ(names_of(exposure.tools), (std::vector<std::string>{"mcp__s__small", "search_mcp_tool", "use_mcp_tool"}));
  EXPECT_EQ(exposure.figures.omitted, 1u);
  // No tool limit: everything fits the bytes.
  const auto unlimited = select_mcp_tools(mcp_server_tools("one", 60), mcp_meta_tools(), false, McpBudgets{0, 0});
  EXPECT_EQ(unlimited.figures.mode, McpExposureMode::direct_all);
  EXPECT_EQ(unlimited.tools.size(), 60u);
}

TEST(McpSelection, DeferredKeepsOnlyTheMetaToolsAndNoServersNothing) {
  const auto deferred = select_mcp_tools(mcp_server_tools("one", 3), mcp_meta_tools(), true, {});
  EXPECT_EQ(deferred.figures.mode, McpExposureMode::explicit_deferred);
  EXPECT_EQ(names_of(deferred.tools), (std::vector<std::string>{"search_mcp_tool", "use_mcp_tool"}));
  EXPECT_EQ(deferred.figures.available, 3u);
  EXPECT_EQ(deferred.figures.omitted, 3u);
  EXPECT_EQ(deferred.figures.meta, 2u);
  const auto none = select_mcp_tools({}, mcp_meta_tools(), false, {});
  EXPECT_EQ(none.figures.mode, McpExposureMode::direct_all);
  EXPECT_TRUE(none.tools.empty());
  EXPECT_EQ(none.figures.meta, 0u);
}

TEST(PluginInputBaseline, NewestSixtyFourUserInputsWithoutTheRunsOwn) {
  std::vector<repos::MessageRecord> messages;
  for (int i = 0; i < 70; ++i) {
    repos::MessageRecord m;
    m.id = "u" + std::to_string(i);
    m.role = "user";
    m.content = "question " + std::to_string(i);
    messages.push_back(m);
    repos::MessageRecord a;
    a.id = "a" + std::to_string(i);
    a.role = "assistant";
    a.content = "answer";
    messages.push_back(a);
  }
  repos::MessageRecord injected;
  injected.id = "g1";
  injected.role = "user";
  injected.content = "continue";
  injected.source = "goal_resume";
  messages.push_back(injected);
  const auto baseline = plugin_input_baseline(messages, std::string("u69"));
  ASSERT_EQ(baseline.size(), 64u);
  EXPECT_EQ(baseline.front(), "u68");
  EXPECT_EQ(baseline.back(), "u5");
}

}  // namespace
}  // namespace hadrel::app::agent_setup
