#include <hadrel_util/base64.hpp>

#include <gtest/gtest.h>

namespace hadrel::util {
namespace base64_test {

TEST(Base64DecodePadded, DecodesStandardPaddedText) {
  struct Case {
    std::string_view text;
    std::string bytes;
  };
  for (const Case& c : {Case{"", ""}, Case{"aGk=", "hi"}, Case{"aGk/", std::string("hi?")},
                        Case{"+/8=", std::string("\xfb\xff")}, Case{"AA==", std::string(1, '\0')}}) {
    auto decoded = base64_decode_padded(c.text);
    ASSERT_TRUE(decoded) << c.text << ": " << decoded.error();
    EXPECT_EQ(*decoded, c.bytes) << c.text;
  }
}

TEST(Base64DecodePadded, RefusesWhatTheStandardFormDoesNotAllow) {
  // Missing padding, padding in the middle, a URL-safe symbol, non-zero
  // trailing bits, white space.
  for (std::string_view bad : {"aGk", "a=Gk", "aGk-", "aGl=", "aG k", "A==="}) {
    auto decoded = base64_decode_padded(bad);
    EXPECT_FALSE(decoded) << bad;
  }
  EXPECT_EQ(base64_decode_padded("aG!k").error(), "Invalid symbol 33, offset 2.");
}

}  // namespace base64_test
}  // namespace hadrel::util
