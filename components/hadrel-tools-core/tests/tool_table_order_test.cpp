#include <hadrel_tools_core/catalog/tool_table_order.hpp>

#include <gtest/gtest.h>

#include "tool_test_support.hpp"

namespace hadrel::tools_core {
namespace tool_table_order_test {

using tool_test_support::ScriptedTool;
using tool_test_support::ToolCalls;

std::shared_ptr<ScriptedTool> tool(std::string name, bool hidden = false) {
  auto made = std::make_shared<ScriptedTool>(std::move(name), true, false, std::make_shared<ToolCalls>());
  made->hidden = hidden;
  return made;
}

std::vector<llm::LlmToolDef> table_of(std::initializer_list<std::string> names) {
  std::vector<llm::LlmToolDef> table;
  for (const std::string& name : names) {
    llm::LlmToolDef def;
    def.name = name;
    table.push_back(std::move(def));
  }
  return table;
}

std::vector<std::string> names_of(const std::vector<llm::LlmToolDef>& table) {
  std::vector<std::string> names;
  for (const auto& def : table) names.push_back(def.name);
  return names;
}

TEST(ToolTableOrder, CollectsRegisteredToolsInRegistryOrderWithoutHiddenOnes) {
  const std::vector<ToolHandle> tools = {tool("read_file"), tool("secret", true), tool("write_file"), tool("grep_files")};
  const std::vector<llm::LlmToolDef> defs = collect_tool_definitions(tools);
  EXPECT_EQ(names_of(defs), (std::vector<std::string>{"read_file", "write_file", "grep_files"}));
  const ToolDefinition source = tools[0]->definition();
  EXPECT_EQ(defs[0].type, "function");
  EXPECT_EQ(defs[0].description, source.description);
  EXPECT_EQ(defs[0].parameters, source.input_schema);
  EXPECT_EQ(defs[0].link_id, std::nullopt);
  // The registry offers the same definitions.
  EXPECT_EQ(ToolRegistry(tools).exposed_tool_defs(), defs);
}

TEST(ToolTableOrder, IndexKeepsTheLastPositionOfARepeatedName) {
  const ToolOrderMap order = index_tool_order(table_of({"a", "b", "a"}));
  EXPECT_EQ(order, (ToolOrderMap{{"a", 2}, {"b", 1}}));
  EXPECT_TRUE(index_tool_order({}).empty());
}

TEST(ToolTableOrder, SortsTheActiveTableBackIntoCatalogueOrder) {
  const std::vector<ToolHandle> registry = {tool("read_file"), tool("write_file"), tool("grep_files"),
                                            tool("hidden_tool", true)};
  const ToolOrderMap order = index_tool_order(collect_tool_definitions(registry));
  struct Case {
    std::vector<llm::LlmToolDef> table;
    std::vector<std::string> sorted;
  };
  const std::vector<Case> cases = {
      {table_of({"grep_files", "read_file", "custom_tool"}), {"read_file", "grep_files", "custom_tool"}},
      // Unmapped tools keep their relative order behind the mapped ones.
      {table_of({"zeta", "grep_files", "alpha", "read_file"}), {"read_file", "grep_files", "zeta", "alpha"}},
      // A tool its hints exclude is never in the map, so it sorts with the unmapped tools.
      {table_of({"hidden_tool", "write_file", "extra"}), {"write_file", "hidden_tool", "extra"}},
      {table_of({"grep_files"}), {"grep_files"}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    std::vector<llm::LlmToolDef> table = c.table;
    sort_tools_by_catalogue_order(table, order);
    EXPECT_EQ(names_of(table), c.sorted);
  }

  // With an empty map the table keeps its order.
  std::vector<llm::LlmToolDef> table = table_of({"grep_files", "read_file"});
  sort_tools_by_catalogue_order(table, {});
  EXPECT_EQ(names_of(table), (std::vector<std::string>{"grep_files", "read_file"}));
}

TEST(ToolTableOrder, TheSortedTableSerialisesByteForByteLikeTheCatalogue) {
  const std::vector<ToolHandle> registry = {tool("read_file"), tool("write_file"), tool("grep_files")};
  const std::vector<llm::LlmToolDef> catalogue = collect_tool_definitions(registry);
  std::vector<llm::LlmToolDef> table = {catalogue[2], catalogue[0], catalogue[1]};
  sort_tools_by_catalogue_order(table, index_tool_order(catalogue));
  const auto dump = [](const std::vector<llm::LlmToolDef>& defs) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& def : defs)
      out.push_back({{"type", def.type}, {"name", def.name}, {"description", def.description}, {"parameters", def.parameters}});
    return out.dump();
  };
  EXPECT_EQ(dump(table), dump(catalogue));
}

}  // namespace tool_table_order_test
}  // namespace hadrel::tools_core
