#include <hadrel_agent_core/shell/risk_paths.hpp>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace hadrel::agent_core {
namespace {

using Words = std::vector<std::string>;

TEST(RiskPaths, CommandWriteTargets) {
  struct Case {
    std::string command;
    Words targets;
  };
  const Case cases[] = {
      {"echo hi > out.txt", {"out.txt"}},
      {"echo hi >> 'my log.txt'", {"my log.txt"}},
      {"ls 2>&1", {}},
      {"cmd >&2", {}},
      {"cmd &> all.log", {"all.log"}},
      {"cat a | tee b c", {"b", "c"}},
      {"cp -r src dst", {"dst"}},
      {"cp onlyone", {}},
      {"xcopy /e a b", {"b"}},
      {"cp a b > log", {"b", "log"}},
      {"echo '>' x", {}},
      {"python3 -c \"f=open('/tmp/x.txt', 'w'); f.write('w')\"", {"/tmp/x.txt"}},
      {"node --eval=\"require('fs').writeFileSync('../out.json', '')\"", {"../out.json"}},
      {"a > 1; b && c > 2 || d > 3", {"1", "2", "3"}},
      {"echo 'a & b' > f", {"f"}},
  };
  for (const Case& c : cases) EXPECT_EQ(command_write_targets(c.command), c.targets) << c.command;
}

TEST(RiskPaths, ResolvedWriteTargets) {
  EXPECT_EQ(resolved_write_targets("  echo x > 'out dir/a.txt' ", "/w"), Words{"/w/out dir/a.txt"});
  EXPECT_EQ(resolved_write_targets("echo x > /abs/a.txt", "/w"), Words{"/abs/a.txt"});
}

TEST(RiskPaths, WordsAndNames) {
  EXPECT_EQ(split_shell_words("a\"\"b  'c d' '' e"), (Words{"ab", "c d", "e"}));
  auto taken = take_shell_word("  'a b' rest");
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->first, "a b");
  EXPECT_EQ(taken->second, " rest");
  EXPECT_FALSE(take_shell_word("'unclosed"));
  taken = take_shell_word("word&next");
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->first, "word");
  EXPECT_EQ(taken->second, "&next");

  EXPECT_EQ(command_program_name("/usr/bin/python3 x.py"), "python3");
  EXPECT_EQ(command_program_name("C:\\Tools\\ffmpeg.exe -i a"), "ffmpeg");
  EXPECT_EQ(command_program_name("\"/opt/my tools/run.sh\" x"), "run.sh");
  EXPECT_EQ(strip_exe_suffix(".exe"), ".exe");
  EXPECT_EQ(strip_exe_suffix("a.EXE"), "a.EXE");
}

TEST(RiskPaths, LooksLikePath) {
  EXPECT_FALSE(looks_like_path("https://example.com/a"));
  EXPECT_FALSE(looks_like_path("a\nb"));
  EXPECT_FALSE(looks_like_path("/" + std::string(512, 'a')));
  EXPECT_FALSE(looks_like_path("w"));
  for (const char* token : {"~/x", "C:tmp", "..\\x", "a/../b", "/etc/x", "$HOME/x", "%USERPROFILE%\\x"}) {
    EXPECT_TRUE(looks_like_path(token)) << token;
  }
  EXPECT_TRUE(has_parent_traversal("cd .."));
  EXPECT_FALSE(has_parent_traversal("a..b"));
}

TEST(RiskPaths, QuotedLiterals) {
  const auto literals = quoted_literals(R"(print("a\"b") + '''x'y''' + '' + 'open)");
  ASSERT_EQ(literals.size(), 3u);
  EXPECT_EQ(literals[0].text, "a\"b");
  EXPECT_EQ(literals[1].text, "x'y");
  EXPECT_EQ(literals[2].text, "open");
  EXPECT_TRUE(quoted_literals("'''never closed").empty());
}

TEST(RiskPaths, ScanUtilities) {
  EXPECT_EQ(operand_after_options({"-f", "/q", "out.txt"}, 0), "out.txt");
  EXPECT_EQ(operand_after_options({"/tmp/x"}, 0), "/tmp/x");
  EXPECT_EQ(operand_after_options({"-f"}, 0), std::nullopt);
  EXPECT_EQ(npm_package_argument({"-D", "--save-dev", "typescript"}), "typescript");
  EXPECT_TRUE(wildcard_match("report_*.docx", "Report_2024.DOCX"));
  EXPECT_FALSE(wildcard_match("a?c", "ac"));
  EXPECT_TRUE(looks_like_option(" /y"));
  EXPECT_FALSE(looks_like_option("  "));
}

}  // namespace
}  // namespace hadrel::agent_core
