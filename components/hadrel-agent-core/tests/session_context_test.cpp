#include <gtest/gtest.h>

#include <hadrel_agent_core/context/session_context.hpp>
#include <hadrel_util/text.hpp>

#include "scratch_dir.hpp"

namespace hadrel::agent_core {
namespace session_context_test {

TEST(EstimateTextTokens, CountsCjkAndOtherCharacters) {
  const std::pair<std::string, std::uint64_t> cases[] = {
      {"", 0},
      {"abc", 1},
      {"abcdefg", 2},
      {"中文", 2},
      {"中文abc", 3},       // 1.333 + 0.857, then the ceiling
      {"ｱｲ", 2},            // half-width katakana is in the full-width block
      {"\u3100\u3101", 1},  // bopomofo is not counted as CJK
      {"한국", 2},
      {"\U00020000", 1},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(estimate_text_tokens(text), expected) << text;
}

// One code point at a time: what the word-at-a-time ASCII scan must agree with.
std::uint64_t stepped_estimate(std::string_view text) {
  std::uint64_t cjk = 0;
  std::uint64_t other = 0;
  for (std::size_t pos = 0; pos < text.size();) ++(is_cjk_token_char(util::next_code_point(text, pos)) ? cjk : other);
  return estimate_tokens_from_counts(cjk, other);
}

TEST(EstimateTextTokens, AsciiRunsCountAsSteppingWould) {
  const std::string texts[] = {
      "",
      "abcdefgh",
      std::string(101, 'x'),
      "abcdefg中文abcdefghijklmnop中",
      "中" + std::string(15, 'a') + "한국" + std::string(9, 'b'),
      "abcdefgh\xff\xfeijklmnopq",
      "\xe4" "abcdefghijklmnop",      // a lead byte whose length swallows ASCII bytes
      "abcdefghijk\xe4\xb8",          // a lead byte cut off at the end
      "abcdef\xf0\xa0\x80\x80" "abcdefghij",
  };
  for (const auto& text : texts) EXPECT_EQ(estimate_text_tokens(text), stepped_estimate(text)) << text;
}

TEST(SessionGeneration, StartsAtZeroAndCountsRewrites) {
  EXPECT_EQ(lookup_session_context_slot("gen-never-touched"), 0u);
  bump_session_generation("gen-deleted-twice");
  bump_session_generation("gen-deleted-twice");
  EXPECT_EQ(lookup_session_context_slot("gen-deleted-twice"), 2u);
}

TEST(SessionOpGuard, SameFolderSpelledTwiceConflicts) {
  const auto root = test_support::make_scratch_dir("op-guard");
  auto held = acquire_session_op_guard(root, "s1");
  ASSERT_TRUE(held);
  EXPECT_FALSE(acquire_session_op_guard(root.string() + "/", "s1"));
  EXPECT_TRUE(acquire_session_op_guard(root, "s2"));
  release_session_op_guard(*held);
  EXPECT_TRUE(acquire_session_op_guard(root.string() + "/", "s1"));
}

TEST(SipHash, MatchesReferenceVectorsOfTwoFour) {
  // Reference vectors of SipHash-2-4 with the key 00 01 .. 0f.
  const std::uint64_t k0 = 0x0706050403020100ULL;
  const std::uint64_t k1 = 0x0f0e0d0c0b0a0908ULL;
  EXPECT_EQ(siphash("", k0, k1, 2, 4), 0x726fdb47dd0e0e31ULL);
  EXPECT_EQ(siphash(std::string_view("\0", 1), k0, k1, 2, 4), 0x74f839c593dc67fdULL);
  std::string fifteen;
  for (int i = 0; i < 15; ++i) fifteen.push_back(static_cast<char>(i));
  EXPECT_EQ(siphash(fifteen, k0, k1, 2, 4), 0xa129ca6149be45e5ULL);
}

TEST(DefaultHashStr, SixteenHexDigitsAndByteLength) {
  const std::string empty = default_hash_str("");
  EXPECT_EQ(empty.size(), 16u + 6u);
  EXPECT_TRUE(empty.ends_with(":len=0"));
  EXPECT_TRUE(default_hash_str("中").ends_with(":len=3"));
  EXPECT_NE(default_hash_str("a").substr(0, 16), default_hash_str("b").substr(0, 16));
  EXPECT_EQ(default_hash_str("same"), default_hash_str("same"));
}

TEST(EnvFlagDefaultOn, OnlyExplicitOffWordsTurnItOff) {
  const std::pair<std::optional<std::string_view>, bool> cases[] = {
      {std::nullopt, true}, {"", true},        {"  ", true},    {" OFF ", false}, {"0", false},
      {"No", false},        {"false", false},  {"disabled", true}, {"1", true},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(env_flag_default_on(value), expected) << value.value_or("<unset>");
}

TEST(NewTextMessage, CarriesOnlyRoleAndText) {
  const auto message = new_text_message("user", "hi");
  EXPECT_EQ(message.role, "user");
  EXPECT_EQ(message.content, "hi");
  EXPECT_TRUE(message.content_parts.empty());
  EXPECT_FALSE(message.tool_calls);
  EXPECT_FALSE(message.tool_call_id);
  EXPECT_FALSE(message.extras);
}

}  // namespace session_context_test
}  // namespace hadrel::agent_core
