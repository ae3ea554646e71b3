#include <hadrel_agent_core/tools_policy/tool_relevance.hpp>

#include <gtest/gtest.h>

namespace hadrel::agent_core {
namespace {

llm::LlmToolDef def(std::string name, std::string description) {
  return llm::LlmToolDef{"function", std::move(name), std::move(description), {}, {}};
}

TEST(ToolRelevance, NameMatchesOutrankDescriptionMatches) {
  const std::vector<llm::LlmToolDef> tools = {def("list_dir", "list files in a folder"),
                                              def("pdf_reader", "extract text"),
                                              def("weather", "forecast"),
                                              def("convert", "turn a pdf into text")};
  EXPECT_EQ(rank_tools_for_query("Read this PDF", tools, 10), (std::vector<std::size_t>{1, 3}));
  EXPECT_EQ(rank_tools_for_query("Read this PDF", tools, 1), (std::vector<std::size_t>{1}));
}

TEST(ToolRelevance, TextWithoutSpacesMatchesByCharacterPairs) {
  const std::vector<llm::LlmToolDef> tools = {def("calendar", "查看日程安排"), def("mail", "发送邮件")};
  EXPECT_EQ(rank_tools_for_query("帮我看看明天的日程", tools, 5), (std::vector<std::size_t>{0}));
}

TEST(ToolRelevance, EmptyInputsGiveNothing) {
  const std::vector<llm::LlmToolDef> tools = {def("read_file", "read")};
  EXPECT_TRUE(rank_tools_for_query("  ", tools, 5).empty());
  EXPECT_TRUE(rank_tools_for_query("read", {}, 5).empty());
  EXPECT_TRUE(rank_tools_for_query("read", tools, 0).empty());
  EXPECT_TRUE(rank_tools_for_query("unrelated words", tools, 5).empty());
}

}  // namespace
}  // namespace hadrel::agent_core
