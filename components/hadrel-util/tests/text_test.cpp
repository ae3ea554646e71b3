#include <hadrel_util/text.hpp>

#include <gtest/gtest.h>

namespace hadrel::util {
namespace {

TEST(Utf8, AcceptsWellFormedAndRefusesMalformed) {
  struct Case { std::string bytes; bool valid; };
  const Case cases[] = {
      {"", true},
      {"plain ascii", true},
      {"\xe4\xbd\xa0\xe5\xa5\xbd", true},          // two CJK characters
      {"\xf0\x9f\x98\x80", true},                  // emoji, 4 bytes
      {"\xc0\xaf", false},                         // overlong slash
      {"\xed\xa0\x80", false},                     // UTF-16 surrogate
      {"\xf4\x90\x80\x80", false},                 // above U+10FFFF
      {"\xe4\xbd", false},                         // truncated
      {"\xff", false},
      // Long ASCII runs are checked by the word: a bad byte anywhere in or after a word still counts.
      {"0123456789abcdef\xe4\xbd\xa0", true},
      {"0123456\xff89abcdef", false},
      {"01234567\xff", false},
      {"0123456789abcde\xe4\xbd", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.bytes;
}

template <class T>
concept Trimmable = requires(T&& text) {
  trim_unicode(std::forward<T>(text));
  trim_ascii(std::forward<T>(text));
};
// A view into a temporary string would be read after the string is gone.
static_assert(!Trimmable<std::string>);
static_assert(Trimmable<std::string&>);
static_assert(Trimmable<const std::string&>);
static_assert(Trimmable<std::string_view>);
static_assert(Trimmable<const char*>);

TEST(Trim, RemovesUnicodeWhiteSpaceOnBothEnds) {
  EXPECT_EQ(trim_unicode("  a b \t\r\n"), "a b");
  EXPECT_EQ(trim_unicode("\xe3\x80\x80x\xc2\xa0"), "x");  // ideographic space, no-break space
  EXPECT_EQ(trim_unicode("\xe2\x80\x8bx"), "\xe2\x80\x8bx");  // zero-width space is not White_Space
  EXPECT_TRUE(is_blank("   "));
  EXPECT_TRUE(is_blank(""));
  EXPECT_FALSE(is_blank(" . "));
}

}  // namespace
}  // namespace hadrel::util
