#include <gtest/gtest.h>

#include <device_agent/frame_json_reader.hpp>

namespace hadrel::device_agent {
namespace {

std::string reader_error_text(std::string_view text) {
  auto value = parse_frame_json(text);
  EXPECT_FALSE(value.has_value()) << text;
  return value ? std::string() : value.error().to_string();
}

const std::pair<std::string, std::string> kReaderErrorCases[] = {
    {"", "EOF while parsing a value at line 1 column 0"},
    {"[1,]", "trailing comma at line 1 column 4"},
    {"[1 2]", "expected `,` or `]` at line 1 column 4"},
    {"[1", "EOF while parsing a list at line 1 column 2"},
    {"{\"a\" 1}", "expected `:` at line 1 column 6"},
    {"{\"a\":1,}", "trailing comma at line 1 column 8"},
    {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
    {"{1:2}", "key must be a string at line 1 column 2"},
    {"tru", "EOF while parsing a value at line 1 column 3"},
    {"trux", "expected ident at line 1 column 4"},
    {"01", "invalid number at line 1 column 2"},
    {"1.", "EOF while parsing a value at line 1 column 2"},
    {"1.x", "invalid number at line 1 column 3"},
    {"1e", "EOF while parsing a value at line 1 column 2"},
    {"1e+x", "invalid number at line 1 column 4"},
    {"-", "EOF while parsing a value at line 1 column 1"},
    {"-x", "invalid number at line 1 column 2"},
    {"1e400", "number out of range at line 1 column 5"},
    {"\"abc", "EOF while parsing a string at line 1 column 4"},
    {"\"a\\x\"", "invalid escape at line 1 column 4"},
    {"\"\\u12g4\"", "invalid escape at line 1 column 6"},
    {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
    {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
    {"[\n1,\n2 x]", "expected `,` or `]` at line 3 column 3"},
    {"1 2", "trailing characters at line 1 column 3"},
    {"[]\n\n x", "trailing characters at line 3 column 2"},
};

TEST(FrameJsonReader, SyntaxErrorsArePlacedAtThePeekedOrConsumedByte) {
  for (const auto& [text, message] : kReaderErrorCases) EXPECT_EQ(reader_error_text(text), message) << text;
}

// Checking a value builds nothing but must refuse and accept exactly what
// reading it does, with the same description and place.
TEST(FrameJsonReader, CheckValueJudgesLikeReadValue) {
  std::vector<std::string> texts = {R"( {"k":1,"k":{"b":[],"a":"\u00e9\ud83d\ude00\n"}} )",
                                    "[{}, [], 0, -1.5e3, null]",
                                    std::string(127, '[') + std::string(127, ']'),
                                    std::string(128, '['),
                                    R"({"a":"\udc00"})"};
  for (const auto& [text, message] : kReaderErrorCases) texts.push_back(text);
  for (const auto& text : texts) {
    FrameJsonReader checker(text);
    auto checked = checker.check_value();
    if (checked) checked = checker.end_of_input();
    const auto parsed = parse_frame_json(text);
    ASSERT_EQ(checked.has_value(), parsed.has_value()) << text;
    if (!parsed) {
      EXPECT_EQ(checked.error().to_string(), parsed.error().to_string()) << text;
    }
  }
}

TEST(FrameJsonReader, NumbersAreIntegersOnlyWhenTheyFit) {
  auto parsed = parse_frame_json(
      R"([0, 18446744073709551615, 18446744073709551616, -9223372036854775808, -9223372036854775809, 1.0, 1e2, 1e-400, -0])");
  ASSERT_TRUE(parsed.has_value());
  const auto& a = *parsed;
  EXPECT_TRUE(a[0].is_number_unsigned());
  EXPECT_EQ(a[1].get<std::uint64_t>(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_TRUE(a[2].is_number_float());
  EXPECT_TRUE(a[3].is_number_integer() && !a[3].is_number_unsigned());
  EXPECT_EQ(a[3].get<std::int64_t>(), std::numeric_limits<std::int64_t>::min());
  EXPECT_TRUE(a[4].is_number_float());
  EXPECT_TRUE(a[5].is_number_float());
  EXPECT_TRUE(a[6].is_number_float());
  EXPECT_EQ(a[7].get<double>(), 0.0);
  EXPECT_TRUE(a[8].is_number_integer());
}

TEST(FrameJsonReader, ObjectsKeepTheLastDuplicateAndStringsDecodeEscapes) {
  auto parsed = parse_frame_json(R"( {"k":1,"k":{"b":[],"a":"\u00e9\ud83d\ude00\n\"\/"}} )");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->dump(), "{\"k\":{\"a\":\"\xc3\xa9\xf0\x9f\x98\x80\\n\\\"/\",\"b\":[]}}");
}

TEST(FrameJsonReader, RecursionLimitIsReachedAtTheHundredTwentyEighthContainer) {
  const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parse_frame_json(nested(127)).has_value());
  EXPECT_EQ(reader_error_text(nested(128)), "recursion limit exceeded at line 1 column 128");
}

TEST(FrameJsonReader, SkipValueChecksSyntaxWithoutRecursing) {
  std::string deep(100000, '[');
  deep += "{\"a\":[1,\"x\",{}]}";
  deep.append(100000, ']');
  deep += " tail";
  FrameJsonReader reader(deep);
  ASSERT_TRUE(reader.skip_value().has_value());
  EXPECT_EQ(reader.offset(), deep.size() - 5);

  FrameJsonReader broken("[{\"a\" 1}]");
  auto skipped = broken.skip_value();
  ASSERT_FALSE(skipped.has_value());
  EXPECT_EQ(skipped.error().to_string(), "expected `:` at line 1 column 7");
}

TEST(FrameJsonReader, UnexpectedValuesAreDescribedByKindAndValue) {
  EXPECT_EQ(describe_json_unexpected(nlohmann::json(nullptr)), "null");
  EXPECT_EQ(describe_json_unexpected(nlohmann::json(true)), "boolean `true`");
  EXPECT_EQ(describe_json_unexpected(nlohmann::json(-3)), "integer `-3`");
  EXPECT_EQ(describe_json_unexpected(nlohmann::json(10.0)), "floating point `10.0`");
  EXPECT_EQ(describe_json_unexpected(nlohmann::json("a\"b\n")), R"(string "a\"b\n")");
  EXPECT_EQ(describe_json_unexpected(nlohmann::json::array()), "sequence");
  EXPECT_EQ(describe_json_unexpected(nlohmann::json::object()), "map");
  EXPECT_EQ(describe_json_unexpected(nlohmann::json("secret"), false), "string");
  EXPECT_EQ(describe_json_unexpected(nlohmann::json(12345), false), "integer");
}

TEST(FrameJsonReader, FloatsInMessagesUseTheShortestRoundTripForm) {
  const std::pair<double, std::string> cases[] = {
      {1.5, "1.5"},   {1000.0, "1000.0"},   {1e15, "1000000000000000.0"},
      {1e16, "1e16"}, {0.001, "0.001"},     {1e-5, "0.00001"},
      {1e-6, "1e-6"}, {1.25e-7, "1.25e-7"}, {1.23456789e25, "1.23456789e25"},
      {-0.0, "-0.0"}, {-2.5, "-2.5"},       {0.1 + 0.2, "0.30000000000000004"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(format_float_for_message(value), text);
}

}  // namespace
}  // namespace hadrel::device_agent
