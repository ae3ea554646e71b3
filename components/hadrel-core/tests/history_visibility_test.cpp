#include <gtest/gtest.h>

#include <hadrel_core/history_visibility.hpp>

namespace hadrel::core {
namespace history_visibility_test {

const std::string kBlock = "<hadrel_internal_context source=\"world\">\nstate\n</hadrel_internal_context>";

repos::MessageRecord message(std::string role, std::string content, std::optional<std::string> source = {}) {
  repos::MessageRecord m;
  m.id = "m";
  m.session_id = "s";
  m.role = std::move(role);
  m.content = std::move(content);
  m.source = std::move(source);
  return m;
}

TEST(VisibleReplyText, BlocksHeadersAndUnclosedTags) {
  const std::pair<std::string, std::string> cases[] = {
      {"Answer " + kBlock + " more words ", "Answer  more words"},
      {"before <HADREL_INTERNAL_CONTEXT source=\"x\">\nnever closed", "before"},
      {"[预摘要 · soft prefire · 非用户指令] summary", ""},
      {"text 【系统状态·非用户发言·勿复述】 tail", "text"},
      {"a <hadrel_internal_contextual>b</hadrel_internal_context> c",
       "a"},  // no word boundary: not a block, cut at the tag
      {kBlock + kBlock, ""},
      {"  plain  ", "plain"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(visible_reply_text(input), expected) << input;
}

TEST(StripInternalContext, RemovesBlocksOnly) {
  EXPECT_EQ(strip_internal_context("x " + kBlock + " y"), "x  y");
  EXPECT_EQ(strip_internal_context(" \n" + kBlock + "\n "), "");
  EXPECT_EQ(strip_internal_context("【世界状态·非用户发言·勿复述】 z"), "【世界状态·非用户发言·勿复述】 z");
}

TEST(InternalContextOnly, NeedsNonBlankTextWithoutVisiblePart) {
  EXPECT_TRUE(is_internal_context_only(kBlock));
  EXPECT_FALSE(is_internal_context_only("   "));
  EXPECT_FALSE(is_internal_context_only(kBlock + " hi"));
}

TEST(UserAuthoredMessage, SourcesAndContent) {
  struct Case {
    std::string role;
    std::optional<std::string> source;
    std::string content;
    bool expected;
  };
  const Case cases[] = {
      {"user", "local", kBlock, true},       {"user", std::nullopt, kBlock, false},
      {"user", std::nullopt, "hello", true}, {"user", "im:", kBlock, false},
      {"user", "im:", "hi", true},           {"user", "im:wechat", kBlock, true},
      {"user", "run_error:E1", "hi", false}, {"user", "run_error", "hi", true},
      {"user", " gate ", "hi", false},       {"user", "goal_resume", "hi", false},
      {"user", "custom", kBlock, false},     {"assistant", "local", "hi", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_user_authored_message(c.role, c.source, c.content), c.expected)
        << c.role << " " << c.source.value_or("<none>") << " " << c.content;
}

TEST(VisibleHistoryMessage, FiltersAndCleans) {
  EXPECT_FALSE(visible_history_message(message("user", "hi", "delivery_retry")));
  EXPECT_EQ(visible_history_message(message("user", kBlock, "local"))->content, kBlock);

  auto tool_only = message("assistant", "");
  tool_only.tool_calls = std::vector<repos::ToolCall>{repos::ToolCall{}};
  EXPECT_TRUE(visible_history_message(tool_only));
  EXPECT_FALSE(visible_history_message(message("assistant", kBlock)));
  EXPECT_EQ(visible_history_message(message("assistant", "ok " + kBlock))->content, "ok ");

  EXPECT_TRUE(visible_history_message(message("tool", "result")));
  EXPECT_FALSE(visible_history_message(message("system", kBlock)));
}

}  // namespace history_visibility_test
}  // namespace hadrel::core
