#include <hadrel_llm/history_repair.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace hadrel::llm {
namespace history_repair_test {

LlmMessage assistant(std::optional<std::string> text, std::vector<LlmMessageToolCall> calls) {
  LlmMessage m;
  m.role = "assistant";
  m.content = std::move(text);
  m.tool_calls = std::move(calls);
  return m;
}

LlmMessage tool_result(std::string call_id, std::optional<std::string> text) {
  LlmMessage m;
  m.role = "tool";
  m.tool_call_id = std::move(call_id);
  m.content = std::move(text);
  return m;
}

LlmMessageToolCall call(std::string id, std::string arguments, std::string name = "run") {
  LlmMessageToolCall c;
  c.id = std::move(id);
  c.name = std::move(name);
  c.arguments = std::move(arguments);
  return c;
}

std::string notice_text(std::string_view records) { return std::string(kQuarantineNotice) + std::string(records); }

TEST(HistoryRepair, ObjectTextsAreThoseTheParserReadsAsObjects) {
  for (const std::string text : {"{}", " {\"a\":[1,{\"b\":null}]}\n", "\xEF\xBB\xBF{\"a\":1}", "\t\r\n{ }",
                                 "", "   ", "[1]", "\"{}\"", "{", "{} {}", "{\"a\":1} x", "{\"a\":\"\xff\"}",
                                 "\xEF\xBB{}", "\xEF\xBB\xBF", "{\"a\":1}/*c*/", "null", "x{}"}) {
    EXPECT_EQ(is_json_object_text(text), nlohmann::json::parse(text, nullptr, false).is_object()) << text;
  }
}

TEST(HistoryRepair, CleanHistoryIsBorrowedNotCopied) {
  std::vector<LlmMessage> history{llm_message_new("user", "hi"),
                                  assistant(std::nullopt, {call("c1", " {\"a\":1} ")}),
                                  tool_result("c1", "ok")};
  const auto repaired = normalize_tool_history(history);
  EXPECT_FALSE(repaired.is_owned());
  EXPECT_EQ(repaired.messages().data(), history.data());
}

TEST(HistoryRepair, EmptyArgumentsBecomeEmptyObjectWithoutNotice) {
  std::vector<LlmMessage> history{assistant("t", {call("c1", "")}), tool_result("c1", "ok")};
  const auto repaired = normalize_tool_history(history);
  ASSERT_TRUE(repaired.is_owned());
  ASSERT_EQ(repaired.messages().size(), 2u);
  EXPECT_EQ((*repaired.messages()[0].tool_calls)[0].arguments, "{}");
  EXPECT_EQ(repaired.messages()[0].content, "t");
}

TEST(HistoryRepair, NonObjectArgumentsAreQuarantined) {
  for (const std::string bad : {"[1]", "\"x\"", "5", "null", "{\"a\":1} x", "   "}) {
    std::vector<LlmMessage> history{assistant(std::nullopt, {call("c1", bad)})};
    const auto repaired = normalize_tool_history(history);
    ASSERT_EQ(repaired.messages().size(), 1u) << bad;
    EXPECT_FALSE(repaired.messages()[0].tool_calls) << bad;
    nlohmann::ordered_json record{{"call_id", "c1"}, {"name", "run"}, {"original_arguments", bad},
                                  {"recorded_results", nlohmann::ordered_json::array()}};
    EXPECT_EQ(repaired.messages()[0].content, notice_text("[" + record.dump() + "]")) << bad;
  }
}

TEST(HistoryRepair, QuarantineCollectsResultsInItsWindow) {
  LlmMessage text_only = assistant(std::nullopt, {});
  std::vector<LlmMessage> history{
      assistant("done", {call("c1", "oops"), call("c2", "{}")}),
      tool_result("c1", "first"),
      tool_result("c2", "kept"),
      text_only,  // an empty call list does not end the window
      tool_result("c1", std::nullopt),
      assistant(std::nullopt, {call("c1", "{\"ok\":true}")}),
      tool_result("c1", "later"),
  };
  const auto repaired = normalize_tool_history(history);
  const auto& out = repaired.messages();
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(out[0].content,
            "done\n" + notice_text("[{\"call_id\":\"c1\",\"name\":\"run\",\"original_arguments\":\"oops\","
                                   "\"recorded_results\":[\"first\",\"\"]}]"));
  ASSERT_TRUE(out[0].tool_calls);
  ASSERT_EQ(out[0].tool_calls->size(), 1u);
  EXPECT_EQ((*out[0].tool_calls)[0].id, "c2");
  EXPECT_EQ(out[1].tool_call_id, "c2");
  EXPECT_FALSE(out[2].tool_calls);  // present-but-empty comes out absent
  // The second message's valid call with the same id is judged on its own.
  ASSERT_TRUE(out[3].tool_calls);
  EXPECT_EQ((*out[3].tool_calls)[0].arguments, "{\"ok\":true}");
  EXPECT_EQ(out[4].content, "later");
}

TEST(HistoryRepair, OtherFieldsAreCopiedUnchanged) {
  LlmMessage m = assistant(std::nullopt, {call("c1", "bad")});
  m.extras = nlohmann::json{{"protocol", "chat"}};
  m.annotation = LlmMessageAnnotation{"note", {1, 2}, {}, {}};
  std::vector<LlmMessage> history{m};
  const auto repaired = normalize_tool_history(history);
  EXPECT_EQ(repaired.messages()[0].extras, m.extras);
  EXPECT_EQ(repaired.messages()[0].annotation, m.annotation);
}

}  // namespace history_repair_test
}  // namespace hadrel::llm
