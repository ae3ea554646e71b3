#include <gtest/gtest.h>

#include <hadrel_agent_core/tools_policy/argument_repair.hpp>

namespace hadrel::agent_core {
namespace argument_repair_test {

TEST(RepairToolArguments, RepairedForms) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "{}"},
      {R"({"a":1})", R"({"a":1})"},
      {"```json\n{\"a\":1}\n```", R"({"a":1})"},
      {"```\n{\"a\":1}\n```  ", R"({"a":1})"},
      {"{“a”: “b”}", R"({"a":"b"})"},
      {"{\"a\":\u00A01}", R"({"a":1})"},
      {R"({"a":[1,2,],})", R"({"a":[1,2]})"},
      {R"({"a":1)", R"({"a":1})"},
      {R"({"a":{"b":1)", R"({"a":{"b":1}})"},
  };
  for (const auto& [input, expected] : cases) {
    const auto result = repair_tool_arguments(input);
    ASSERT_TRUE(result) << input << " -> " << result.error();
    EXPECT_EQ(result->dump(), expected) << input;
  }
}

TEST(RepairToolArguments, TypographicQuotesNeedTheSecondPass) {
  // Pass 0 changes nothing but the trim, so only pass 1 can succeed.
  const auto result = repair_tool_arguments("  {“path”: “a.txt”}  ");
  ASSERT_TRUE(result);
  EXPECT_EQ((*result)["path"], "a.txt");
}

TEST(RepairToolArguments, TrailingCommaKeepsTheWhiteSpaceBeforeTheBracket) {
  // A string holding the repaired form would fail to parse if the comma stayed.
  const auto result = repair_tool_arguments("{\"a\":[1,\n ]\n,}");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->dump(), R"({"a":[1]})");
}

TEST(RepairToolArguments, Errors) {
  const auto spaces = repair_tool_arguments("   ");
  ASSERT_FALSE(spaces);
  EXPECT_TRUE(spaces.error().starts_with("工具参数 JSON 解析失败（已尝试自动修复仍未通过）：")) << spaces.error();
  EXPECT_NE(spaces.error().find("。原文前 200 字：   （原始错误："), std::string::npos);

  const auto cut = repair_tool_arguments(R"({"path":"a.txt","content":"你好)");
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error(),
            "ARGS_TRUNCATED:工具参数不完整（共 29 个字符，末尾字符串或括号未闭合），本次工具尚未执行。请为同一工具重新提供完整的 "
            "JSON 对象；可缩短本次参数，依据实际工具结果判断是否需要分步操作。");

  const auto nested = repair_tool_arguments(R"({"a":[{"b":1)");
  ASSERT_FALSE(nested);
  EXPECT_TRUE(nested.error().starts_with("ARGS_TRUNCATED:"));

  const auto unchanged = repair_tool_arguments("nonsense");
  ASSERT_FALSE(unchanged);
  EXPECT_TRUE(unchanged.error().starts_with("工具参数无法解析为 JSON（修复未发现可改的形式）：nonsense（原始错误："))
      << unchanged.error();
  EXPECT_TRUE(unchanged.error().ends_with("）"));
}

TEST(RepairToolArguments, NonObjectValues) {
  const std::pair<std::string, std::string> cases[] = {
      {"null", "工具参数必须是 JSON 对象，但收到 null：null"},
      {"true", "工具参数必须是 JSON 对象，但收到 boolean：true"},
      {"12.5", "工具参数必须是 JSON 对象，但收到 number：12.5"},
      {R"("s")", R"(工具参数必须是 JSON 对象，但收到 string："s")"},
      {"[1,2]", "工具参数必须是 JSON 对象，但收到 array：[1,2]"},
      {"[1,2,]", "工具参数必须是 JSON 对象，但收到 array：[1,2]"},
  };
  for (const auto& [input, expected] : cases) {
    const auto result = repair_tool_arguments(input);
    ASSERT_FALSE(result) << input;
    EXPECT_EQ(result.error(), expected);
  }
  const auto long_array = repair_tool_arguments("[" + std::string(300, '1') + "]");
  ASSERT_FALSE(long_array);
  EXPECT_EQ(long_array.error(), "工具参数必须是 JSON 对象，但收到 array：[" + std::string(199, '1'));
}

TEST(BracketScan, QuotesEscapesAndCounts) {
  EXPECT_FALSE(arguments_look_truncated(R"({"a":"[{"})"));
  EXPECT_FALSE(arguments_look_truncated(R"({'a':'[{'})"));
  EXPECT_TRUE(arguments_look_truncated(R"({"a":"x\"})"));
  EXPECT_TRUE(arguments_look_truncated("[1,"));
  EXPECT_FALSE(arguments_look_truncated("]}"));
  const BracketScan scan = scan_brackets(R"({[{)");
  EXPECT_EQ(scan.open_braces, 2);
  EXPECT_EQ(scan.open_brackets, 1);
  EXPECT_FALSE(scan.in_string);
}

TEST(ExtractJsonStringField, DecodesAndReportsCutValues) {
  EXPECT_EQ(extract_json_string_field(R"({"path" : "a\"b\\c\/d\n\u4e2d\b"})", "path", false), "a\"b\\c/d\n中b");
  EXPECT_EQ(extract_json_string_field(R"({"x":"path", "path": "p"})", "path", false), "p");
  EXPECT_FALSE(extract_json_string_field(R"({"path": 5})", "path", false));
  EXPECT_FALSE(extract_json_string_field(R"({"path": "\ud800"})", "path", false));
  EXPECT_FALSE(extract_json_string_field(R"({"path": "\uZZZZ"})", "path", true));
  EXPECT_FALSE(extract_json_string_field(R"({"content": "partial)", "content", false));
  EXPECT_EQ(extract_json_string_field(R"({"content": "partial)", "content", true), "partial");
  EXPECT_EQ(extract_json_string_field(R"({"content": "ab\u4e)", "content", true), "ab");
  EXPECT_FALSE(extract_json_string_field(R"({"other": "x"})", "path", true));
}

TEST(RepairWriteFileArguments, SalvagesTruncatedContent) {
  const auto salvaged = repair_tool_call_arguments("write_file", R"({"path":"out.md","mode":"append","content":"# Title\n第一)");
  ASSERT_TRUE(salvaged);
  EXPECT_EQ(*salvaged, (nlohmann::json{{"path", "out.md"}, {"content", "# Title\n第一"}, {"mode", "append"},
                                       {"_hadrel_truncated_salvage", true}}));

  const auto odd_mode = repair_tool_call_arguments("write_file", R"({"path":"a","mode":"replace","content":"x)");
  ASSERT_TRUE(odd_mode);
  EXPECT_FALSE(odd_mode->contains("mode"));

  const auto no_path = repair_tool_call_arguments("write_file", R"({"content":"x","path":"ou)");
  ASSERT_FALSE(no_path);
  EXPECT_TRUE(no_path.error().starts_with("ARGS_TRUNCATED:"));

  const auto empty_content = repair_tool_call_arguments("write_file", R"({"path":"a","content":")");
  EXPECT_FALSE(empty_content);

  const auto complete = repair_tool_call_arguments("write_file", R"({"path":"a","content":"b"})");
  ASSERT_TRUE(complete);
  EXPECT_FALSE(complete->contains("_hadrel_truncated_salvage"));

  // Other tools are never salvaged.
  EXPECT_FALSE(repair_tool_call_arguments("edit_file", R"({"path":"a","content":"x)"));
}

}  // namespace argument_repair_test
}  // namespace hadrel::agent_core
