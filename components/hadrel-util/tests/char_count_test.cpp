#include <hadrel_util/char_count.hpp>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <hadrel_util/text.hpp>

namespace hadrel::util {
namespace {

// One code point step at a time: what the word-at-a-time scans must agree with.
std::size_t stepped_count(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < text.size(); ++count) next_code_point(text, pos);
  return count;
}

std::size_t stepped_offset(std::string_view text, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t i = 0; i < n && pos < text.size(); ++i) next_code_point(text, pos);
  return pos;
}

// ASCII runs shorter, equal to and longer than a word, around multi-byte and malformed bytes.
const std::vector<std::string>& samples() {
  static const std::vector<std::string> texts = {
      "",
      "a",
      "abcdefg",
      "abcdefgh",
      "abcdefghi",
      std::string(67, 'x'),
      "中文",
      "abcdefg中文abcdefghijklmnop",
      "é" + std::string(16, 'a') + "é",
      "😀 abcdefgh 😀",
      "\xff",
      "abcdefgh\xffijklmnop",
      "\x80\x80" "abcdefghij",
      "abcdefghijk\xe4\xb8",          // a lead byte cut off at the end
      "\xe4" "abcdefghijklmnop",      // a lead byte whose length swallows ASCII bytes
      "abcdef\xf0" "abcdefghijklmnop",
      "abcdefgh\xc3",
  };
  return texts;
}

TEST(CharCount, WordScansAgreeWithStepping) {
  for (const auto& text : samples()) {
    EXPECT_EQ(char_count(text), stepped_count(text)) << text;
    for (std::size_t n = 0; n <= text.size() + 9; ++n) {
      EXPECT_EQ(char_offset(text, n), stepped_offset(text, n)) << text << " n=" << n;
    }
  }
}

TEST(CharCount, CountsCodePointsAndMalformedBytes) {
  const std::pair<std::string, std::size_t> cases[] = {
      {"abc", 3}, {"中文", 2}, {"\xff\xfe", 2}, {"\xe4" "ab", 1}, {std::string(20, 'z') + "中", 21},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(char_count(text), expected) << text;
  EXPECT_EQ(cut_chars("abcdefghij", 8), "abcdefgh…");
  EXPECT_EQ(cut_chars("中文中文中文中文中文", 9), "中文中文中文中文中…");
  EXPECT_EQ(cut_chars("abcdefgh", 8), "abcdefgh");
}

}  // namespace
}  // namespace hadrel::util
