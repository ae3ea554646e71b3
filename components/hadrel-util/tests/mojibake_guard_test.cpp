#include <hadrel_util/mojibake_guard.hpp>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>

namespace hadrel::util {
namespace mojibake_guard_test {

using namespace std::string_literals;

// 你好 encoded as UTF-8, then each byte read back as a Latin-1 character.
const std::string kNihaoMisread = "\u00e4\u00bd\u00a0\u00e5\u00a5\u00bd";

std::string expected_message(const std::string& path, const std::string& lines) {
  return "[乱码拦截] 已拦截写入 \"" + path + "\"：内容疑似编码错误。\n" + lines +
         "\n请复查编码后重写。若已核实确为原文，请原样重试同一次写入，拦截器将放行。";
}

TEST(MojibakeGuard, AllowsOrdinaryText) {
  MojibakeGuard guard;
  const std::string cases[] = {
      "",
      "你好",
      "plain ascii\n",
      "café crème, déjà vu",   // every accented letter stands alone
      "é",
      "one NUL \0 only"s,
      "smart quotes \u201cok\u201d",
  };
  for (const auto& c : cases) EXPECT_EQ(guard.check("a.txt", c), std::nullopt) << c;
  EXPECT_EQ(guard.allow_set_size(), 0u);
}

TEST(MojibakeGuard, BlocksLatin1MisreadChineseWithRepairPreview) {
  MojibakeGuard guard;
  const auto msg = guard.check("docs/a.md", "title: " + kNihaoMisread + "\n");
  ASSERT_TRUE(msg.has_value());
  EXPECT_EQ(*msg, expected_message("docs/a.md", "• UTF-8 被按 Latin1/CP1252 误读（中文回环还原）：" +
                                                     kNihaoMisread + " → 你好"));
}

TEST(MojibakeGuard, BlocksCp1252MisreadWithWindowsCharacters) {
  // “中” (U+4E2D = E4 B8 AD) read as Windows-1252 gives ä ¸ soft-hyphen.
  // 的 (E7 9A 84) gives ç š „: 0x9A and 0x84 need the Windows-1252 table.
  MojibakeGuard guard;
  const auto msg = guard.check("x", "\u00e7\u0161\u201e");
  ASSERT_TRUE(msg.has_value());
  EXPECT_NE(msg->find("\u00e7\u0161\u201e → 的"), std::string::npos) << *msg;
}

TEST(MojibakeGuard, ReplacementCharactersGiveOneLineWithCount) {
  MojibakeGuard guard;
  const auto msg = guard.check("p", "a\uFFFDb\uFFFD\uFFFDc");
  ASSERT_TRUE(msg.has_value());
  EXPECT_EQ(*msg, expected_message("p", "• 含替换符 U+FFFD：U+FFFD 替换符 ×3"));
}

TEST(MojibakeGuard, Utf16PairsAndNulShare) {
  MojibakeGuard guard;
  const auto msg = guard.check("p", "a\0b\0c"s);
  ASSERT_TRUE(msg.has_value());
  EXPECT_EQ(*msg, expected_message("p", "• UTF-16 字节被当作文本（NUL 分隔）：NUL ×2（UTF-16 字节被当作文本）"));

  // Two NULs far apart in long text: below the share and no adjacent pairs.
  std::string sparse(40, 'x');
  sparse.push_back('\0');
  sparse.append(40, 'y');
  sparse.push_back('\0');
  sparse.push_back('z');
  EXPECT_EQ(guard.check("p", sparse), std::nullopt);
  // Two NULs in short text: share above 0.15 even without pairs.
  EXPECT_TRUE(guard.check("p", "\0\0abcd"s).has_value());
}

TEST(MojibakeGuard, FindingsAreListedInFixedOrder) {
  MojibakeGuard guard;
  const auto msg = guard.check("p", kNihaoMisread + "\uFFFD" + "a\0b\0"s);
  ASSERT_TRUE(msg.has_value());
  const auto rep = msg->find("含替换符");
  const auto utf16 = msg->find("UTF-16 字节被当作文本（NUL 分隔）");
  const auto misread = msg->find("UTF-8 被按");
  ASSERT_NE(rep, std::string::npos);
  ASSERT_NE(utf16, std::string::npos);
  ASSERT_NE(misread, std::string::npos);
  EXPECT_LT(rep, utf16);
  EXPECT_LT(utf16, misread);
}

TEST(MojibakeGuard, LongDetailIsShortenedWithEllipsis) {
  // 30 misread CJK characters = 90 suspicious characters: the run preview is
  // cut to 47 characters plus "…", and the whole detail to 79 plus "…".
  const std::string ni = kNihaoMisread.substr(0, kNihaoMisread.size() / 2);  // 你 misread: 3 characters
  std::string run;
  for (int i = 0; i < 30; ++i) run += ni;
  std::string run_preview;
  for (int i = 0; i < 15; ++i) run_preview += ni;
  run_preview += "\u00e4\u00bd…";
  std::string repaired;
  for (int i = 0; i < 28; ++i) repaired += "你";
  MojibakeGuard guard;
  const auto msg = guard.check("p", run);
  ASSERT_TRUE(msg.has_value());
  EXPECT_EQ(*msg, expected_message("p", "• UTF-8 被按 Latin1/CP1252 误读（中文回环还原）：" + run_preview + " → " +
                                            repaired + "…"));
}

TEST(MojibakeGuard, IdenticalRetryPassesOtherPathIsBlocked) {
  MojibakeGuard guard;
  EXPECT_TRUE(guard.check("a.txt", kNihaoMisread).has_value());
  EXPECT_EQ(guard.check("a.txt", kNihaoMisread), std::nullopt);
  EXPECT_EQ(guard.check("a.txt", kNihaoMisread), std::nullopt);  // stays approved
  EXPECT_TRUE(guard.check("b.txt", kNihaoMisread).has_value());
  EXPECT_TRUE(guard.check("a.txt", kNihaoMisread + "x").has_value());
}

TEST(MojibakeGuard, FullAllowSetIsEmptiedByTheNextBlock) {
  MojibakeGuard guard;
  for (std::size_t i = 0; i < kMojibakeAllowSetLimit; ++i) {
    ASSERT_TRUE(guard.check(fmt::format("f{}", i), kNihaoMisread).has_value());
  }
  EXPECT_EQ(guard.allow_set_size(), kMojibakeAllowSetLimit);
  EXPECT_EQ(guard.check("f0", kNihaoMisread), std::nullopt);
  EXPECT_TRUE(guard.check("new", kNihaoMisread).has_value());
  EXPECT_EQ(guard.allow_set_size(), 1u);
  EXPECT_TRUE(guard.check("f0", kNihaoMisread).has_value());  // earlier approval forgotten
}

TEST(MojibakeGuard, ProcessWideGuardRemembersApprovals) {
  const std::string path = "process-wide/guard-test.txt";
  EXPECT_TRUE(mojibake_guard_check(path, kNihaoMisread).has_value());
  EXPECT_EQ(mojibake_guard_check(path, kNihaoMisread), std::nullopt);
}

}  // namespace mojibake_guard_test
}  // namespace hadrel::util
