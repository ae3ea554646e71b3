#include <gtest/gtest.h>

#include <hadrel_llm/llm_types.hpp>

namespace hadrel::llm {
namespace {

using nlohmann::json;

TEST(LlmOptions, MaxTokensReadsEitherSpellingOfNonNegativeIntegers) {
  EXPECT_EQ(options_max_tokens(json{{"maxTokens", 300}}), 300u);
  EXPECT_EQ(options_max_tokens(json{{"max_tokens", 4096}}), 4096u);
  EXPECT_EQ(options_max_tokens(json{{"max_tokens", 12.0}}), std::nullopt);
  EXPECT_EQ(options_max_tokens(json{{"max_tokens", -5}}), std::nullopt);
  // A present snake-case key that is not a count hides the camel-case one.
  EXPECT_EQ(options_max_tokens(json{{"max_tokens", "300"}, {"maxTokens", 300}}), std::nullopt);
}

TEST(LlmOptions, SamplingReaders) {
  EXPECT_EQ(options_temperature(json{{"temperature", 1}}), 1.0);
  EXPECT_EQ(options_temperature(json{{"temperature", "1"}}), std::nullopt);
  EXPECT_EQ(options_top_p(json{{"topP", 0.5}}), 0.5);
  EXPECT_EQ(options_top_p(json{{"top_p", "x"}, {"topP", 0.5}}), std::nullopt);
  for (const json& not_object : {json::array(), json(3), json(nullptr)}) {
    EXPECT_EQ(options_max_tokens(not_object), std::nullopt);
    EXPECT_EQ(options_temperature(not_object), std::nullopt);
    EXPECT_EQ(options_top_p(not_object), std::nullopt);
  }
}

TEST(LlmMessage, NewMessageKeepsEmptyContentPresent) {
  const LlmMessage m = llm_message_new("user", "");
  EXPECT_EQ(m.role, "user");
  ASSERT_TRUE(m.content.has_value());
  EXPECT_TRUE(m.content->empty());
  EXPECT_FALSE(m.tool_calls.has_value());
  EXPECT_FALSE(m.is_error.has_value());
}

TEST(LlmTypes, CallTimeLimitMillis) {
  EXPECT_EQ((CallTimeLimit{10, 0}.millis()), 10000u);
  EXPECT_EQ((CallTimeLimit{1, 999'999'999}.millis()), 1999u);
  EXPECT_EQ((CallTimeLimit{~0ull, 0}.millis()), ~0ull);
}

}  // namespace
}  // namespace hadrel::llm
