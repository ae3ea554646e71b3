#include <hadrel_llm/tool_markup_filter.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace hadrel::llm {
namespace tool_markup_filter_test {

// Runs the filter over the chunks, then flushes, and records every event emitted.
std::vector<LlmStreamEvent> run_filter(ToolMarkupFilter& filter, const std::vector<std::string>& chunks) {
  std::vector<LlmStreamEvent> events;
  LlmEventSink sink = [&](LlmStreamEvent event) { events.push_back(std::move(event)); };
  for (const auto& chunk : chunks) emit_filter_output(tool_markup_filter_push(filter, chunk), sink);
  emit_filter_output(tool_markup_filter_flush(filter), sink);
  return events;
}

TEST(ToolMarkupFilter, JsonBlockBecomesStartAndArgumentEvents) {
  ToolMarkupFilter filter;
  const auto events = run_filter(
      filter, {"Hello <tool_call>{\"name\": \"get_weather\", \"arguments\": {\"city\": \"Paris\"}}</tool_call> bye"});
  const std::vector<LlmStreamEvent> expected{
      TextDelta{"Hello  bye"},
      ToolCallStart{"txt_emb_0", "get_weather", 10000},
      ToolCallArgumentsDelta{"{\"city\":\"Paris\"}", 10000},
  };
  EXPECT_EQ(events, expected);
  EXPECT_EQ(filter.generated_ids, std::vector<std::string>{"txt_emb_0"});
}

TEST(ToolMarkupFilter, StartGoesOutAsSoonAsTheNameArrives) {
  ToolMarkupFilter filter;
  LlmEventSink ignore = [](LlmStreamEvent) {};
  auto first = tool_markup_filter_push(filter, "Hi <tool_call>{\"name\": \"get_weather\", \"argu");
  EXPECT_EQ(first.visible_text, "Hi ");
  ASSERT_EQ(first.events.size(), 1u);
  EXPECT_EQ(std::get<ToolCallStart>(first.events[0]).name, "get_weather");
  auto second = tool_markup_filter_push(filter, "ments\": {\"a\": 1}}</tool_call>");
  const std::vector<LlmStreamEvent> expected{ToolCallArgumentsDelta{"{\"a\":1}", 10000}};
  EXPECT_EQ(second.events, expected);
}

TEST(ToolMarkupFilter, HoldsBackAnOpenAngleBracket) {
  ToolMarkupFilter filter;
  auto out = tool_markup_filter_push(filter, "a < b");
  EXPECT_EQ(out.visible_text, "a ");
  EXPECT_EQ(filter.pending, "< b");
  EXPECT_EQ(tool_markup_filter_push(filter, " > c").visible_text, "< b > c");

  ToolMarkupFilter long_filter;
  const std::string fragment = "<" + std::string(44, 'x');
  EXPECT_EQ(tool_markup_filter_push(long_filter, fragment).visible_text, fragment);
}

TEST(ToolMarkupFilter, EmptyArgumentsAndInvalidNames) {
  ToolMarkupFilter filter;
  auto events = run_filter(filter, {"<tool_call>{\"name\":\"list\",\"arguments\":{}}</tool_call>"
                                    "<tool_call>{\"name\":\"ping\"}</tool_call>"
                                    "<tool_call>{\"name\":\"fs.read\",\"arguments\":{\"p\":1}}</tool_call>"});
  const std::vector<LlmStreamEvent> expected{ToolCallStart{"txt_emb_0", "list", 10000},
                                             ToolCallStart{"txt_emb_1", "ping", 10001}};
  EXPECT_EQ(events, expected);
}

TEST(ToolMarkupFilter, DsmlBlockWithTwoInvokes) {
  ToolMarkupFilter filter;
  const std::string block =
      "<｜DSML｜tool_calls>"
      "<｜DSML｜invoke name=\"search\"><｜DSML｜parameter name=\"q\" string=\"true\">cats</｜DSML｜parameter>"
      "<｜DSML｜parameter name=\"q\">dogs</｜DSML｜parameter></｜DSML｜invoke>"
      "<｜DSML｜invoke name=\"open\"><｜DSML｜parameter name=\"days\">3</｜DSML｜parameter></｜DSML｜invoke>"
      "</｜DSML｜tool_calls>";
  auto events = run_filter(filter, {"x " + block.substr(0, 40), block.substr(40) + " y"});
  const std::vector<LlmStreamEvent> expected{
      TextDelta{"x "},
      // Visible text of a push goes out before that push's tool-call events.
      TextDelta{" y"},
      ToolCallStart{"txt_emb_0", "search", 10000},
      ToolCallStart{"txt_emb_1", "open", 10001},
      ToolCallArgumentsDelta{"{\"q\":\"dogs\"}", 10000},
      ToolCallArgumentsDelta{"{\"days\":\"3\"}", 10001},
  };
  EXPECT_EQ(events, expected);
}

TEST(ToolMarkupFilter, UnclosedBlockIsWithheldFromTheStream) {
  ToolMarkupFilter filter;
  auto events = run_filter(filter, {"before <tool_call>{\"x\": 1"});
  const std::vector<LlmStreamEvent> expected{TextDelta{"before "}};
  EXPECT_EQ(events, expected);
  EXPECT_EQ(filter.mode, ToolMarkupFilter::Mode::outside);
}

TEST(ParseToolCallBlock, ReadsEachMarkupForm) {
  auto function = parse_tool_call_block("<function=search><parameter=q> cats </parameter></function>");
  ASSERT_EQ(function.size(), 1u);
  EXPECT_EQ(function[0], (ParsedTextToolCall{"search", "{\"q\":\"cats\"}"}));

  auto json = parse_tool_call_block("  {\"name\":\"a\",\"arguments\":\"not an object\"}  ");
  ASSERT_EQ(json.size(), 1u);
  EXPECT_EQ(json[0], (ParsedTextToolCall{"a", "{}"}));

  EXPECT_TRUE(parse_tool_call_block("just words").empty());
  EXPECT_TRUE(parse_tool_call_block("{\"name\": 5}").empty());

  auto invoke = parse_dsml_invoke("<|DSML|invoke name=\" x \"><|DSML|parameter name=\" \">v</|DSML|parameter></|DSML|invoke>");
  ASSERT_TRUE(invoke);
  EXPECT_EQ(*invoke, (ParsedTextToolCall{"x", "{}"}));
}

TEST(RecoverTextToolCalls, ExtractsCallsAndCleansTheText) {
  ToolMarkupFilter filter;
  filter.generated_ids = {"txt_emb_0"};
  std::string content = "Text\n\n\n\n<tool_call>{\"name\":\"a\",\"arguments\":{}}</tool_call>\n\n\nMore";
  std::vector<LlmToolCall> calls;
  recover_text_tool_calls(content, calls, filter);
  EXPECT_EQ(content, "Text\n\nMore");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], (LlmToolCall{"txt_emb_0", "a", "{}", std::nullopt}));

  // Without streamed ids the call gets a time-based id.
  ToolMarkupFilter fresh;
  std::string again = "<tool_call>{\"name\":\"a\"}</tool_call>";
  std::vector<LlmToolCall> own;
  recover_text_tool_calls(again, own, fresh);
  ASSERT_EQ(own.size(), 1u);
  EXPECT_TRUE(own[0].id.starts_with("txt_"));
  EXPECT_TRUE(own[0].id.ends_with("_1"));
  EXPECT_EQ(again, "");
}

TEST(RecoverTextToolCalls, NativeCallsWinButTheTextIsCleaned) {
  ToolMarkupFilter filter;
  std::string content = "Text\n\n\n\n<tool_call>{\"name\":\"a\",\"arguments\":{}}</tool_call>\n\n\nMore";
  std::vector<LlmToolCall> calls{{"call_1", "native", "{}", std::nullopt}};
  recover_text_tool_calls(content, calls, filter);
  EXPECT_EQ(content, "Text\n\nMore");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].name, "native");
}

TEST(RecoverTextToolCalls, UnparseableOrUnclosedBlocksStay) {
  ToolMarkupFilter filter;
  for (const std::string text : {"a <tool_call>hello there</tool_call> b", "a <tool_call>{\"name\":\"x\"}"}) {
    std::string content = text;
    std::vector<LlmToolCall> calls;
    recover_text_tool_calls(content, calls, filter);
    EXPECT_EQ(content, text);
    EXPECT_TRUE(calls.empty());
  }
}

TEST(TextToolName, Validity) {
  EXPECT_TRUE(is_valid_text_tool_name("get_weather-2"));
  EXPECT_TRUE(is_valid_text_tool_name(std::string(64, 'a')));
  EXPECT_FALSE(is_valid_text_tool_name(std::string(65, 'a')));
  EXPECT_FALSE(is_valid_text_tool_name("1abc"));
  EXPECT_FALSE(is_valid_text_tool_name("fs.read"));
  EXPECT_FALSE(is_valid_text_tool_name(""));
  EXPECT_FALSE(is_valid_text_tool_name("名字"));
}

}  // namespace tool_markup_filter_test
}  // namespace hadrel::llm
