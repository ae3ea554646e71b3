#include <hadrel_agent_core/shell/output_budget.hpp>
#include <hadrel_agent_core/shell/output_truncation.hpp>

#include <gtest/gtest.h>

namespace hadrel::agent_core {
namespace {

using Overrides = std::map<std::string, std::string>;

TEST(ToolOutputBudget, RulesInOrder) {
  const Overrides read_exact{{"read_file", "8k"}};
  const Overrides read_prefix{{"read_*", "2m"}};
  const Overrides nested{{"*", "9000"}, {"read_*", "20000"}, {"read_f*", "30000"}};
  const Overrides half{{"*", " 50 % "}};
  struct Case {
    std::string what;
    std::uint64_t window;
    std::optional<std::uint64_t> limit;
    std::optional<std::uint8_t> percent;
    std::string tool;
    const Overrides* overrides;
    std::uint64_t budget;
  };
  const Overrides tiny{{"*", "0.5%"}}, huge{{"*", "150%"}}, junk{{"*", "12x"}}, negative{{"*", "-5"}},
      zero{{"*", "0"}}, plus{{"*", "+7K"}}, overflow{{"*", "99999999999999999999"}},
      saturate{{"*", "18446744073709551615m"}}, fraction{{"*", "12.5%"}};
  const Case cases[] = {
      {"explicit limit raised", 200000, 1000, std::nullopt, "x", nullptr, 4000},
      {"explicit limit lowered", 200000, 10000000, std::nullopt, "x", nullptr, 512000},
      {"explicit 0 ignored", 100000, 0, std::nullopt, "x", nullptr, 45000},
      {"exact name", 100000, std::nullopt, std::nullopt, "read_file", &read_exact, 8000},
      {"prefix, clamped", 100000, std::nullopt, std::nullopt, "read_file", &read_prefix, 512000},
      {"longest prefix", 100000, std::nullopt, std::nullopt, "read_file", &nested, 30000},
      {"shorter prefix", 100000, std::nullopt, std::nullopt, "read_dir", &nested, 20000},
      {"catch-all", 100000, std::nullopt, std::nullopt, "grep_files", &nested, 9000},
      {"no entry", 100000, std::nullopt, std::nullopt, "grep_files", &read_exact, 45000},
      {"percentage override", 200000, std::nullopt, std::nullopt, "x", &half, 100000},
      {"fractional percentage", 200000, std::nullopt, std::nullopt, "x", &fraction, 25000},
      {"percentage without a window", 0, std::nullopt, std::nullopt, "x", &half, 64000},
      {"0.5% out of range", 200000, std::nullopt, std::nullopt, "x", &tiny, 90000},
      {"150% out of range", 200000, std::nullopt, std::nullopt, "x", &huge, 90000},
      {"12x unreadable", 200000, std::nullopt, std::nullopt, "x", &junk, 90000},
      {"-5 unreadable", 200000, std::nullopt, std::nullopt, "x", &negative, 90000},
      {"0 unusable", 200000, std::nullopt, std::nullopt, "x", &zero, 90000},
      {"plus sign and upper-case unit", 200000, std::nullopt, std::nullopt, "x", &plus, 7000},
      {"overflowing number", 200000, std::nullopt, std::nullopt, "x", &overflow, 90000},
      {"saturating product", 200000, std::nullopt, std::nullopt, "x", &saturate, 512000},
      {"no window", 0, std::nullopt, 50, "x", nullptr, 64000},
      {"percentage of the window", 200000, std::nullopt, 10, "x", nullptr, 20000},
      {"percentage clamped", 20000, std::nullopt, 10, "x", nullptr, 4000},
      {"percentage 0 absent", 100000, std::nullopt, 0, "x", nullptr, 45000},
      {"percentage 101 absent", 100000, std::nullopt, 101, "x", nullptr, 45000},
      {"default share", 100000, std::nullopt, std::nullopt, "x", nullptr, 45000},
      {"default share raised", 50000, std::nullopt, std::nullopt, "x", nullptr, 32000},
      {"default share lowered", 1000000, std::nullopt, std::nullopt, "x", nullptr, 384000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resolve_tool_output_budget(c.window, c.limit, c.percent, c.tool, c.overrides), c.budget) << c.what;
  }
}

TEST(OutputTruncation, TruncateWithNotice) {
  const std::string abc = "abcdef";
  EXPECT_EQ(truncate_with_notice(abc, 6), abc);
  EXPECT_EQ(truncate_with_notice(abc, 4), "abcd\n…[输出过长，已截断 4 字节]");
  EXPECT_EQ(truncate_with_notice(abc, 0), "\n…[输出过长，已截断 0 字节]");
  EXPECT_EQ(truncate_with_notice(abc, 3, ""), "abc");
  EXPECT_EQ(truncate_with_notice(abc, 3, "[{n}/{n}]"), "abc[3/3]");
  // "中" is three bytes: a cut inside it drops it whole.
  EXPECT_EQ(truncate_with_notice("ab中cd", 4), "ab\n…[输出过长，已截断 2 字节]");
  EXPECT_EQ(truncate_with_notice("ab中cd", 5), "ab中\n…[输出过长，已截断 5 字节]");
}

TEST(OutputTruncation, KeepHeadAndTail) {
  EXPECT_EQ(kHeadTailMarker.size(), 50u);
  const std::string exact(8192, 'a');
  EXPECT_EQ(keep_head_and_tail(exact, 8192), exact);

  std::string text(10000, 'h');
  text += std::string(10000, 't');
  const std::string kept = keep_head_and_tail(text, 8192);
  EXPECT_EQ(kept.size(), 8192u);
  EXPECT_EQ(kept, std::string(4071, 'h') + std::string(kHeadTailMarker) + std::string(4071, 't'));

  // Character boundaries: the head moves down, the tail moves up.
  std::string wide;
  for (int i = 0; i < 40; ++i) wide += "中";  // 120 bytes
  const std::string cut = keep_head_and_tail(wide, 60);  // room 10: head 5 -> 3, tail from 115 -> 117
  EXPECT_EQ(cut, "中" + std::string(kHeadTailMarker) + "中");
  EXPECT_LE(cut.size(), 60u);
}

}  // namespace
}  // namespace hadrel::agent_core
