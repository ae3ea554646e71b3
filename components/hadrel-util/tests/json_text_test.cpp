#include <hadrel_util/json_text.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace hadrel::util {
namespace {

// Every valid text is written as nlohmann's dump() writes the same string.
TEST(JsonText, StringsAreWrittenAsDumpWritesThem) {
  const std::string all_bytes_below_0x80 = [] {
    std::string text;
    for (int b = 0; b < 0x80; ++b) text.push_back(static_cast<char>(b));
    return text;
  }();
  const std::pair<const char*, std::string> cases[] = {
      {"empty", ""},
      {"plain", "run_event"},
      {"quote and backslash", "a\"b\\c"},
      {"named escapes", "\b\f\n\r\t"},
      {"other controls", std::string("\x00\x01\x1f", 3)},
      {"delete and slash as they are", "\x7f/"},
      {"multi-byte", "\xe4\xb8\xad\xf0\x9f\x98\x80 caf\xc3\xa9"},
      {"every ascii byte", all_bytes_below_0x80},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    std::string out = "x";
    ASSERT_TRUE(append_json_string(out, text));
    EXPECT_EQ(out, "x" + nlohmann::json(text).dump());
  }
}

TEST(JsonText, TextThatIsNotUtf8IsRefusedAndLeavesTheOutputAlone) {
  for (const std::string text : {std::string("\xff"), std::string("ok\xc3"), std::string("\"\xed\xa0\x80\"")}) {
    std::string out = "kept";
    EXPECT_FALSE(append_json_string(out, text));
    EXPECT_EQ(out, "kept");
  }
}

}  // namespace
}  // namespace hadrel::util
