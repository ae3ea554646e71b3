#include <hadrel_llm/think_tags.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace hadrel::llm {
namespace think_tags_test {

std::vector<TextSegment> split_all(const std::vector<std::string>& chunks) {
  ThinkTagSplitter splitter;
  std::vector<TextSegment> out;
  for (const auto& chunk : chunks) {
    for (auto& segment : think_split_push(splitter, chunk)) out.push_back(std::move(segment));
  }
  for (auto& segment : think_split_flush(splitter)) out.push_back(std::move(segment));
  return out;
}

TEST(ThinkTagSplitter, SeparatesReasoningInOneChunkAndAcrossCutTags) {
  const std::vector<TextSegment> expected{{"plan", true}, {"Answer", false}};
  EXPECT_EQ(split_all({"<think>plan</think>Answer"}), expected);
  EXPECT_EQ(split_all({"<thi", "nk>plan</th", "ink>Answer"}), expected);
}

TEST(ThinkTagSplitter, HoldsBackPossibleTagBeginningsUntilTheNextChunk) {
  ThinkTagSplitter splitter;
  auto first = think_split_push(splitter, "a <");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].text, "a ");
  EXPECT_EQ(splitter.pending, "<");
  EXPECT_TRUE(think_split_push(splitter, "/thin").empty());
  EXPECT_EQ(splitter.pending, "</thin");
  auto rest = think_split_push(splitter, "g");
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0].text, "</thing");
  EXPECT_FALSE(rest[0].reasoning);
}

TEST(ThinkTagSplitter, StrayClosingTagIsRemoved) {
  const std::vector<TextSegment> expected{{"first", false}, {"second", false}};
  EXPECT_EQ(split_all({"first</think>second"}), expected);
}

TEST(ThinkTagSplitter, UnclosedReasoningIsReleasedAsReasoningAtTheEnd) {
  ThinkTagSplitter splitter;
  auto released = think_split_push(splitter, "<think>still thinking</thi");
  ASSERT_EQ(released.size(), 1u);
  EXPECT_EQ(released[0].text, "still thinking");
  EXPECT_TRUE(released[0].reasoning);
  auto flushed = think_split_flush(splitter);
  ASSERT_EQ(flushed.size(), 1u);
  EXPECT_EQ(flushed[0].text, "</thi");
  EXPECT_TRUE(flushed[0].reasoning);
  EXPECT_FALSE(splitter.inside);
  EXPECT_TRUE(think_split_flush(splitter).empty());
}

TEST(ThinkTagSplitter, EmptyReasoningAndPlainTextPassThrough) {
  const std::vector<TextSegment> expected{{"x", false}, {"y", false}};
  EXPECT_EQ(split_all({"x<think></think>y"}), expected);
  EXPECT_TRUE(split_all({""}).empty());
}

}  // namespace think_tags_test
}  // namespace hadrel::llm
