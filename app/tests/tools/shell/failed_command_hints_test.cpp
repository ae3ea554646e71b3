#include <hadrel_lib/tools/shell/failed_command_hints.hpp>

#include <gtest/gtest.h>

#include <hadrel_lib/provision/runtime_text.hpp>
#include <hadrel_lib/tools/shell/run_command_tool.hpp>

#include "shell_test_support.hpp"

namespace hadrel::app::shell_tool {
namespace {

std::string hinted(std::string_view command, std::string_view out, std::string_view err,
                   std::optional<std::int64_t> code = 1, std::string x = "(exit 1)", std::string_view mode = "off",
                   const OfficeSkillLookup& skills = {}) {
  return append_failure_hint(std::move(x), FailedCommand{command, out, err, mode, code}, skills);
}

std::size_t count_of(std::string_view text, std::string_view part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(RuntimeTextTest, ToolNamesAndTheNameBeforeAPhrase) {
  EXPECT_TRUE(provision::plausible_tool_name(" sed "));
  EXPECT_TRUE(provision::plausible_tool_name("g++.exe"));
  EXPECT_FALSE(provision::plausible_tool_name("1abc"));
  EXPECT_FALSE(provision::plausible_tool_name("a/b"));
  EXPECT_FALSE(provision::plausible_tool_name(std::string(33, 'a')));
  EXPECT_EQ(provision::name_before_phrase("'sed' "), "sed");
  EXPECT_EQ(provision::name_before_phrase("The term `foo-bar` "), "foo-bar");
  EXPECT_EQ(provision::name_before_phrase("bad: 'x y' then tool: ") , "tool");
  EXPECT_EQ(provision::name_before_phrase("!!! ..."), std::nullopt);
}

TEST(FailedCommandHintsTest, MissingToolLineChoosesItsTemplate) {
  struct Case {
    std::string_view command;
    std::string_view err;
    std::string_view expected;
  };
  const Case cases[] = {
      // The Windows shell names sed in quotes; the table hint needs no signal of its own.
      {"sed -i s/a/b/ f.txt", "'sed' is not recognized as an internal or external command,",
       "[tolvane-shell-hint] `sed` 不在 Windows Coreutils 白名单。改用 python -c / apply_edit"},
      {"tree", "some failure", "[tolvane-shell-hint] `tree` 不在 Windows Coreutils 白名单。用 ls -la 或 find . -print"},
      {"grep x", "bash: grep: command not found", "[tolvane-shell-hint] Coreutils 工具 `grep` 未能作为命令启动"},
      {"x", "coreutils: unknown program 'foo'", "[tolvane-shell-hint] `foo` 无法作为命令执行，且不在 Coreutils 白名单。"},
      {"foo --x", "bash: foo: command not found", "`foo` 无法作为命令执行"},
      {"FOO=1 ./bin/Sed.exe x", "", "`Sed` 不在 Windows Coreutils 白名单。"},
  };
  for (const Case& c : cases) {
    const std::string text = hinted(c.command, "", c.err);
    EXPECT_NE(text.find(c.expected), std::string::npos) << c.command << "\n" << text;
  }
  const std::string any_other = hinted("x", "", "coreutils: unknown program 'foo'");
  EXPECT_NE(any_other.find("可用：ls cat head tail"), std::string::npos);
  EXPECT_NE(any_other.find("tac truncate"), std::string::npos);
  // No signal and no table tool: no line.
  EXPECT_EQ(hinted("grep x f", "", "").find("tolvane-shell-hint"), std::string::npos);
}

TEST(FailedCommandHintsTest, SedReportGetsToolLineThenCommandNotFoundHint) {
  const std::string text = hinted("sed x", "", "'sed' is not recognized as an internal or external command,");
  const auto tool = text.find("`sed` 不在 Windows Coreutils 白名单");
  const auto next = text.find("[next] command_not_found:");
  ASSERT_NE(tool, std::string::npos) << text;
  ASSERT_NE(next, std::string::npos) << text;
  EXPECT_LT(tool, next);
}

TEST(FailedCommandHintsTest, CompatibilityLines) {
  struct Case {
    std::string_view command;
    std::string_view err;
    std::string_view expected;  // empty: no compatibility line
  };
  const Case cases[] = {
      {"ls && python -c \"print(1\"", "SyntaxError: '(' was never closed", "compat: 嵌套引号"},
      {"python -c \"print('a)\"", "SyntaxError: unterminated string literal", "compat: 嵌套引号"},
      {"cd C:\\x", "文件名、目录名或卷标语法不正确。", "compat: 路径/引号语法"},
      {"python - <<'PY'", "<< 此时不应有 PY。", "compat: 不支持 bash heredoc"},
      {"start server.exe", "Access is denied.", "compat: 后台 start"},
      {"python a.py", "SyntaxError: invalid syntax", ""},
  };
  for (const Case& c : cases) {
    const std::string text = hinted(c.command, "", c.err);
    if (c.expected.empty()) {
      EXPECT_EQ(text.find("compat:"), std::string::npos) << c.command;
    } else {
      EXPECT_NE(text.find(c.expected), std::string::npos) << c.command << "\n" << text;
    }
  }
}

TEST(FailedCommandHintsTest, ComposingTwiceAddsNothingTwice) {
  const std::string once =
      hinted("ls && python -c \"x\"", "", "'sed' is not recognized\nSyntaxError: unterminated string\nPermission denied");
  const std::string twice =
      append_failure_hint(once, FailedCommand{"ls && python -c \"x\"", "",
                                              "'sed' is not recognized\nSyntaxError: unterminated string\nPermission denied",
                                              "off", 1});
  EXPECT_EQ(once, twice);
  // Markers already present stop their step.
  const std::string marked = hinted("tree", "", "x", 1, "(exit 1)\n[tolvane-shell-hint] earlier\ncompat: earlier\n[next] x");
  EXPECT_EQ(marked, "(exit 1)\n[tolvane-shell-hint] earlier\ncompat: earlier\n[next] x");
  EXPECT_EQ(hinted("python skills/a/run.py", "", "Traceback (most recent call last):\nValueError: x", 1,
                   "(exit 1)\n[next] other")
                .find("skill_script"),
            std::string::npos);
}

TEST(FailedCommandHintsTest, SkillScriptLineFollowsTheNextHint) {
  const std::string text = hinted("python skills/tool/run.py", "", "Traceback (most recent call last):\nValueError: bad");
  const auto next = text.find("[next] skill_script_failed");
  const auto skill = text.find("[next] skill_script: 脚本在技能包内");
  ASSERT_NE(next, std::string::npos) << text;
  ASSERT_NE(skill, std::string::npos) << text;
  EXPECT_LT(next, skill);
  EXPECT_EQ(count_of(append_skill_script_hint(text, "python skills\\x.py"), "[next] skill_script:"), 1U);
}

TEST(FailedCommandHintsTest, OfficeSkillHintReplacesTheKindHint) {
  OfficeSkillLookup skills;
  skills.path_reference = [](std::string_view) {
    return std::optional<std::pair<std::string, std::string>>({"office-docx", "/skills/office-docx/lib"});
  };
  const std::string text = hinted("python -c \"import x\" /skills/office-docx/lib", "",
                                  "Traceback (most recent call last):\nValueError: bad", 1, "(exit 1)", "off", skills);
  EXPECT_NE(text.find("[next] office_skill: 命令点了 `office-docx` 的路径（/skills/office-docx/lib）"), std::string::npos)
      << text;
  EXPECT_EQ(count_of(text, "[next] office_skill:"), 1U) << text;
  EXPECT_EQ(text.find("[next] script_exception"), std::string::npos) << text;
  // The skill's own script is not pointed at.
  skills.skill_of_script = [](std::string_view) { return std::optional<std::string>("office-docx"); };
  EXPECT_EQ(hinted("python x.py", "", "Traceback (most recent call last):\nValueError: bad", 1, "(exit 1)", "off", skills)
                .find("office_skill"),
            std::string::npos);
}

TEST(FailedCommandHintsTest, SandboxNotesFollowTheDenial) {
  const std::string denied = hinted("touch /etc/x", "", "touch: cannot touch '/etc/x': Permission denied", 1, "(exit 1)",
                                    "workspace");
  EXPECT_NE(denied.find("[sandbox: file access denied under workspace mode]"), std::string::npos) << denied;
  EXPECT_EQ(hinted("touch /etc/x", "", "Permission denied", 1, "(exit 1)", "off").find("[sandbox:"), std::string::npos);
  const std::string already =
      hinted("touch /etc/x", "", "Permission denied", 1, "(exit 1)\n[sandbox: runner failed under strict mode — x]", "workspace");
  EXPECT_EQ(count_of(already, "[sandbox:"), 1U);
}

}  // namespace
}  // namespace hadrel::app::shell_tool

namespace hadrel::app::shell_tool {
namespace {

class FailedCommandThroughTool : public test_support::ShellToolTest {};

TEST_F(FailedCommandThroughTool, SingleCommandsAndChainsGetTheirHints) {
  for (const std::string_view command : {"nosuchtool_xyz_1 --x", "true && nosuchtool_xyz_1 --x"}) {
    const auto output = execute_run_command({{"command", command}}, context_);
    ASSERT_TRUE(output.is_error) << command;
    EXPECT_NE(output.text.find("\n[next] command_not_found:"), std::string::npos) << command << "\n" << output.text;
  }
  // The table line needs no not-found phrase: the program word names the tool.
  const auto tree = execute_run_command({{"command", "tree --no-such-flag-xyz"}}, context_);
  EXPECT_NE(tree.text.find("\n[tolvane-shell-hint] `tree` 不在 Windows Coreutils 白名单。"), std::string::npos) << tree.text;
}

}  // namespace
}  // namespace hadrel::app::shell_tool
