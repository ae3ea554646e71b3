#include <gtest/gtest.h>

#include <hadrel_agent_core/tools_policy/tool_call_markup.hpp>

namespace hadrel::agent_core {
namespace tool_call_markup_test {

TEST(ContainsToolCallMarkup, Verdicts) {
  const std::string name24(24, 'a');
  const std::pair<std::string, bool> cases[] = {
      {"", false},
      {"   \n ", false},
      {"Plain answer with <b>html</b>.", false},
      {"long reply ... <tool_call>{\"name\":\"x\"}</tool_call> more", true},
      {"text\n<TOOL_CALL id=1>\n{}\n</Tool_Call>", true},
      {"reply <tool_call>{\"name\":\"x\"} never closed", false},
      {"  <tool_call>{\"name\":\"x\"} never closed", true},
      {"x <tool_callx>{}</tool_call> later", false},
      {"<tool_callx> opens the reply", true},
      {"<｜DSML｜invoke name=\"x\">", true},
      {"</ | dsml || >", true},
      {"<|DSM|>", false},
      {"]<]" + name24 + "[>[ then <invoke name=\"x\">", true},
      {"]<]" + std::string(25, 'a') + "[>[ then <invoke name=\"x\">", false},
      {"]<][>[ <invoke", false},
      {"]<]bad_name[>[ <invoke", false},
      {"]<]bad:name[>[ <invoke", false},
      {"]<]tool-1[>[ no invoke here", false},
      {"]<]x y]<]tool-1[>[ <invoke", true},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(contains_tool_call_markup(text), expected) << text;
}

TEST(NumberedToolLines, OneMatchPerLine) {
  EXPECT_EQ(count_numbered_tool_lines("Plan:\n1. read_file: path=a\n2、 write_file : x\n 3) web_search:q"), 3u);
  EXPECT_EQ(count_numbered_tool_lines("1. Summary: words\n2. readfile: x"), 0u);
  // Only real line starts count, even after an earlier match on the same line.
  EXPECT_EQ(count_numbered_tool_lines("1. read_file: 2. write_file: x"), 1u);
  EXPECT_EQ(count_numbered_tool_lines("１. read_file: x"), 1u);
}

}  // namespace tool_call_markup_test
}  // namespace hadrel::agent_core
