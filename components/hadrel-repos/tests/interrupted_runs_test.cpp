#include <hadrel_repos/interrupted_runs.hpp>

#include <hadrel_util/clock.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace hadrel::repos {
namespace interrupted_runs_test {

std::string id_list(int count, std::size_t length) {
  std::string out = "[";
  for (int i = 0; i < count; ++i) {
    std::string id = fmt::format("{:03}", i);
    id.resize(length, 'x');
    out += fmt::format("{}\"{}\"", i == 0 ? "" : ",", id);
  }
  return out + "]";
}

TEST(InterruptedRunRecovery, AcceptsObjectAndArrayForms) {
  auto object = parse_interrupted_run_recovery(R"( {"runIds":["r-1","a:b.c_d","r-1"],"exitedAt":1000} )");
  ASSERT_TRUE(object);
  EXPECT_EQ(object->exited_at, 1000);
  EXPECT_EQ(object->run_ids, (std::set<std::string>{"r-1", "a:b.c_d"}));
  auto array = parse_interrupted_run_recovery("\t[1000, [\"r-1\", \"a:b.c_d\"]]\r\n");
  ASSERT_TRUE(array);
  EXPECT_EQ(*array, *object);
}

TEST(InterruptedRunRecovery, ExitTimeBounds) {
  const std::int64_t now = util::now_unix_ms();
  struct Case {
    std::string exited;
    bool ok;
  };
  const Case cases[] = {
      {"1", true},
      {fmt::format("{}", now), true},
      {"0", false},
      {"-5", false},
      {fmt::format("{}", now + 3'600'000), false},
      {"1.5", false},
      {"\"1000\"", false},
      {"9223372036854775808", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exited);
    auto parsed = parse_interrupted_run_recovery(fmt::format(R"({{"exitedAt":{},"runIds":["r"]}})", c.exited));
    EXPECT_EQ(parsed.has_value(), c.ok);
  }
}

TEST(InterruptedRunRecovery, RunIdBounds) {
  struct Case {
    const char* name;
    std::string ids;
    bool ok;
  };
  const Case cases[] = {
      {"empty list", "[]", false},
      {"64 distinct of 128", id_list(64, 128), true},
      {"65 distinct", id_list(65, 3), false},
      {"64 distinct plus a repeat", id_list(64, 3).replace(1, 0, "\"000\","), true},
      {"129 characters", id_list(1, 129), false},
      {"empty id", R"([""])", false},
      {"slash", R"(["a/b"])", false},
      {"space", R"(["a b"])", false},
      {"non-ASCII", R"(["é"])", false},
      {"not strings", "[1]", false},
      {"not an array", R"("r")", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = fmt::format(R"({{"exitedAt":1000,"runIds":{}}})", c.ids);
    ASSERT_LE(text.size(), kInterruptedRunsMaxTextBytes);
    EXPECT_EQ(parse_interrupted_run_recovery(text).has_value(), c.ok);
  }
}

TEST(InterruptedRunRecovery, MalformedDocumentsAreIgnored) {
  const char* cases[] = {
      "",
      "  \n",
      R"({"exitedAt":1000,"runIds":["r"],"other":1})",
      R"({"exitedAt":1000,"exitedAt":1000,"runIds":["r"]})",
      R"({"exitedAt":1000})",
      R"([1000])",
      R"([1000,["r"],3])",
      R"({"exitedAt":1000,"runIds":["r"]} x)",
      "\xEF\xBB\xBF{\"exitedAt\":1000,\"runIds\":[\"r\"]}",
      "1000",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_interrupted_run_recovery(text));
  }
}

TEST(InterruptedRunRecovery, LengthLimitComesFirst) {
  const std::string base = R"({"exitedAt":1000,"runIds":["r"]})";
  std::string at_limit = base + std::string(kInterruptedRunsMaxTextBytes - base.size(), ' ');
  EXPECT_TRUE(parse_interrupted_run_recovery(at_limit));
  EXPECT_FALSE(parse_interrupted_run_recovery(at_limit + " "));
}

}  // namespace interrupted_runs_test
}  // namespace hadrel::repos
