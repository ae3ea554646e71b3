#include <hadrel_agent_core/policy/sentence_loop.hpp>

#include <gtest/gtest.h>

namespace hadrel::agent_core {
namespace sentence_loop_test {

std::string repeat(std::string_view text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

TEST(SentenceLoop, CutsAfterTheFirstOccurrenceOnlyFromSixRepeats) {
  const std::string sentence = "我正在检查当前的文件。";  // ten characters with the full stop
  auto six = detect_repeated_sentence_loop("开始。" + repeat(sentence, 6));
  ASSERT_TRUE(six);
  EXPECT_EQ(six->kept_text, "开始。" + sentence);
  EXPECT_EQ(six->unit, sentence);
  EXPECT_EQ(six->count, 6u);
  EXPECT_FALSE(detect_repeated_sentence_loop("开始。" + repeat(sentence, 5)));
  EXPECT_FALSE(detect_repeated_sentence_loop(""));
}

TEST(SentenceLoop, ATrailingFragmentIsLeftOutOnTheSecondPass) {
  auto found = detect_repeated_sentence_loop(repeat("Checking the state. ", 7) + "Checking the");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->count, 7u);
  EXPECT_EQ(found->kept_text, "Checking the state.");
}

TEST(SentenceLoop, AShortSentenceLoopsAsATwoSentenceUnit) {
  // Seven characters are too short for a unit of one; two of them make fourteen.
  auto found = detect_repeated_sentence_loop(repeat("abcdef.", 20));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->count, 10u);
  EXPECT_EQ(found->unit, "abcdef.abcdef.");
  EXPECT_EQ(found->kept_text, "abcdef.abcdef.");
}

TEST(SentenceLoop, TheNoticeQuotesFortyCharactersAndTheCount) {
  RepeatedSentenceLoop loop{"", repeat("重", 50), 9};
  const std::string notice = repeated_sentence_notice(loop);
  EXPECT_EQ(notice.rfind("[输出异常] 你上一轮的回复退化成了重复同一句话（「" + repeat("重", 40) + "…」连续 9 次），", 0), 0u)
      << notice;
  EXPECT_NE(notice.find("用 ask_user 提问。"), std::string::npos);
}

}  // namespace sentence_loop_test
}  // namespace hadrel::agent_core
