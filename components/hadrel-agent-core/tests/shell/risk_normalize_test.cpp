#include <hadrel_agent_core/shell/risk_normalize.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../scratch_dir.hpp"

namespace hadrel::agent_core {
namespace {

using Words = std::vector<std::string>;

TEST(RiskNormalize, FoldLineContinuations) {
  EXPECT_EQ(fold_line_continuations("echo a \\\nb"), "echo a  b");
  EXPECT_EQ(fold_line_continuations("echo a \\  \r\nb"), "echo a  b");
  EXPECT_EQ(fold_line_continuations("a\\tb\\"), "a\\tb\\");
}

TEST(RiskNormalize, Normalize) {
  const auto work = test_support::make_scratch_dir("risk-normalize");
  std::filesystem::create_directories(work / "src");
  ShellRiskContext context;
  context.work_dir = work.string();
  struct Case {
    std::string command;
    std::string expected;
  };
  const std::string w = work.string();
  const Case cases[] = {
      {"command ls", "ls"},
      {"builtin ls", "ls"},
      {"time ls -la", "ls -la"},
      {"cd . && ls", "ls"},
      {"cd ./ && ls", "ls"},
      {"cd " + w, ""},
      {"cd '" + w + "' && ls", "ls"},
      {"cd " + w + "; ls", "cd " + w + "; ls"},
      {"cd src && make", "cd src && make"},
      {"cd /elsewhere && make", "cd /elsewhere && make"},
      {"time cd " + w + " && npm test 2>&1 | tail -20", "npm test"},
      {"make 2>&1", "make"},
      {"make 2>&1 | tail -n 50", "make"},
      {"echo x2>&1 y", "echo x2>&1 y"},
      {"echo x2>&1", "echo x"},
      {"grep a f | wc -l", "grep a f"},
      {"cat f | sort | head -5", "cat f | sort"},
      {"ls | grep x | head", "ls | grep x"},
      {"ls | head && rm x", "ls && rm x"},
  };
  for (const Case& c : cases) EXPECT_EQ(normalize_shell_command(c.command, context), c.expected) << c.command;

  context.extra_roots = {(work / "src").string()};
  EXPECT_EQ(normalize_shell_command("cd src && make", context), "make");
  context.sandbox_mode = 2;
  EXPECT_EQ(normalize_shell_command("cd src && make", context), "cd src && make");
}

TEST(RiskNormalize, Operators) {
  EXPECT_FALSE(has_shell_operators("echo 'a;b'"));
  for (const char* text : {"echo a;b", "a && b", "a > f", "x=$(y)", "echo `id`", "Get-Item a -and Get-Item b"}) {
    EXPECT_TRUE(has_shell_operators(text)) << text;
  }
  EXPECT_FALSE(has_shell_operators("echo \"$(id)\""));
  EXPECT_EQ(unquoted_skeleton("a 'b c' \"d\" e\\ f"), "a   ef");
  EXPECT_EQ(split_and_or("a && 'b && c' || d | e"), (Words{"a", "'b && c'", "d | e"}));
  EXPECT_EQ(split_statements("a; b && c | d\ne"), (Words{"a", "b", "c", "d", "e"}));
  EXPECT_EQ(shell_word_tokens("a&&b (c) {d}|e`f`"), (Words{"a", "b", "c", "d", "e", "f"}));
  EXPECT_EQ(extract_command_substitutions("a $(b $(d)) $(e"), Words{"b $(d)"});
  EXPECT_EQ(extract_command_substitutions("`x` y `z"), Words{"x"});
}

TEST(RiskNormalize, UnwrapShellWrapper) {
  EXPECT_EQ(unwrap_shell_wrapper("powershell -c 'get-date'", "powershell"), "get-date");
  EXPECT_EQ(unwrap_shell_wrapper("powershell -c a -command b", "powershell"), std::nullopt);
  EXPECT_EQ(unwrap_shell_wrapper("powershell -enc abc", "powershell"), std::nullopt);
  EXPECT_EQ(unwrap_shell_wrapper("cmd /c dir", "cmd"), "dir");
  EXPECT_EQ(unwrap_shell_wrapper("bash -c 'ls'", "bash"), std::nullopt);
  EXPECT_EQ(unwrap_shell_wrapper("cmd /c \"\"", "cmd"), std::nullopt);
}

}  // namespace
}  // namespace hadrel::agent_core
