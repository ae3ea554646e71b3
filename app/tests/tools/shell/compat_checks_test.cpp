#include <hadrel_lib/tools/shell/compat_checks.hpp>
#include <hadrel_lib/tools/shell/runtime_rewrite.hpp>

#include <cstdlib>
#include <map>

#include <gtest/gtest.h>

#include <hadrel_runtime/fixed_runtime_resolver.hpp>

namespace hadrel::app::shell_tool {
namespace {

TEST(CompatChecks, RestrictedCommandPolicy) {
  const std::string chaining =
      "安全限制：不允许在单次调用中链接多条命令（;、&、&&、||、|）。请拆分为多次工具调用。";
  struct Case {
    std::string_view command;
    std::optional<std::string_view> refusal_start;
  };
  const Case cases[] = {
      {"ls | head", chaining},
      {"grep 'a|b' file.txt", std::nullopt},
      {"FOO=1 python3 x.py", std::nullopt},
      {"./build.sh", "命令 'build.sh' 不在允许列表中。允许的命令: [\"ls\", \"cat\""},
      {"/usr/bin/git status", std::nullopt},
      {"GIT status", "命令 'GIT' 不在允许列表中"},
      {"ls 2>&1", std::nullopt},
      {"ls; rm x", chaining},
      {"echo \"a && b\"", std::nullopt},
      {"   ", "空命令"},
      {"A=1 B=2", "无法解析命令"},
  };
  for (const Case& c : cases) {
    auto refusal = check_restricted_command(c.command);
    ASSERT_EQ(refusal.has_value(), c.refusal_start.has_value()) << c.command;
    if (refusal) {
      EXPECT_TRUE(refusal->starts_with(*c.refusal_start)) << *refusal;
    }
  }
  auto whole = check_restricted_command("foo");
  ASSERT_TRUE(whole);
  EXPECT_TRUE(whole->ends_with("\"pdflatex\", \"xelatex\"]"));
  EXPECT_TRUE(is_restricted_mode_word("readonly"));
  EXPECT_TRUE(is_restricted_mode_word("explore_readonly"));
  EXPECT_FALSE(is_restricted_mode_word("auto"));
  EXPECT_FALSE(is_restricted_mode_word(""));
}

TEST(CompatChecks, ShellConstructs) {
  EXPECT_TRUE(check_shell_constructs("cat <<EOF\nx\nEOF")->find("不支持 bash heredoc") != std::string::npos);
  EXPECT_FALSE(check_shell_constructs("echo '<<'"));
  EXPECT_TRUE(check_shell_constructs("diff <(ls a) <(ls b)")->find("process substitution") != std::string::npos);
  EXPECT_EQ(*check_shell_constructs("echo `date`"),
            "(exit 1)\nerror: 不支持命令替换（`$(…)` / 反引号）。\n[tolvane-shell-hint] compat: 请拆成两次 "
            "run_command，或 write_file 后用 python/node。");
  EXPECT_TRUE(check_shell_constructs("echo $(date)"));
  EXPECT_FALSE(check_shell_constructs("echo \"$(date)\""));
  EXPECT_FALSE(check_shell_constructs("echo \\$(date)"));
  EXPECT_TRUE(check_shell_constructs("echo $((1+2))"));
  EXPECT_FALSE(check_shell_constructs("  "));
}

TEST(CompatChecks, LongRunningServers) {
  EXPECT_TRUE(check_long_running_server("python3 -m http.server 8000"));
  EXPECT_FALSE(check_long_running_server("python3 -m http.server --help"));
  EXPECT_FALSE(check_long_running_server("grep 'uvicorn app' notes.txt"));
  EXPECT_TRUE(check_long_running_server("uvicorn main:app"));
  EXPECT_FALSE(check_long_running_server("uvicorn --version"));
  EXPECT_TRUE(check_long_running_server("npx serve dist")->starts_with("(exit 1)\nerror: 拒绝启动常驻 HTTP/开发服务器"));
}

TEST(CompatChecks, DesktopAutomationNeedsComputerUse) {
  EXPECT_EQ(match_desktop_automation("osascript -e 'x'"), "AppleScript UI 自动化");
  EXPECT_EQ(match_desktop_automation("xdotool type hi"), "桌面输入脚本");
  EXPECT_FALSE(match_desktop_automation("ls"));
  // No computer-use service reaches the context: the guard never refuses.
  EXPECT_FALSE(check_desktop_automation("xdotool type hi", tools_core::ToolContext{}));
}

TEST(CompatChecks, BackgroundAdmission) {
  tools_core::ToolContext context;
  context.work_dir = "/tmp";
  EXPECT_FALSE(check_background_admission("ls", context, 3));
  EXPECT_EQ(*check_background_admission("ls", context, 4),
            "本 run 已有 4 个未完成后台 job。请先 job_output / job_kill 收割后再启动。");
  EXPECT_EQ(*check_background_admission("ls", context, 9),
            "本 run 已有 4 个未完成后台 job。请先 job_output / job_kill 收割后再启动。");
  // The level test comes first.
  auto refused = check_background_admission("rm -rf /", context, 0);
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, "后台 job 只允许 R0/R1 命令（当前 shell:dangerous）。请去掉 runInBackground，走前台以便审批。");
}

TEST(RuntimeVariables, Expansion) {
  const std::map<std::string, std::string, std::less<>> values = {
      {"FFMPEG_BIN", "/opt/my tools/ffmpeg"}, {"HADREL_UV_BIN", "/opt/uv"}, {"HADREL_PYTHON_BIN", "/py"}};
  RuntimeVariableLookup lookup = [&](std::string_view name) -> std::optional<std::string> {
    auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"%FFMPEG_BIN% -i a", "\"/opt/my tools/ffmpeg\" -i a"},
      {"\"%FFMPEG_BIN%\" -i a", "\"/opt/my tools/ffmpeg\" -i a"},
      {"echo '$HADREL_UV_BIN'", "echo '$HADREL_UV_BIN'"},
      {"\\$HADREL_UV_BIN x", "\\$HADREL_UV_BIN x"},
      {"$HADREL_UV_BIN sync", "/opt/uv sync"},
      {"${HADREL_UV_BIN}/x", "/opt/uv/x"},
      {"$env:HADREL_PYTHON_BIN a.py", "/py a.py"},
      {"$ENV:HADREL_PYTHON_BIN a.py", "/py a.py"},
      {"%UNKNOWN% and 50% off", "%UNKNOWN% and 50% off"},
      {"cost $5 ${OPEN", "cost $5 ${OPEN"},
  };
  for (const Case& c : cases) EXPECT_EQ(expand_runtime_variables(c.in, lookup), c.out) << c.in;
}

TEST(RuntimeVariables, LookupByLongFormFromEnvironment) {
  const runtime::ScopedRuntimeResolver no_managed_runtimes({});
  ::setenv("HADREL_UV_BIN", "/managed/uv", 1);
  EXPECT_EQ(runtime_variable_value("UV_BIN"), "/managed/uv");
  EXPECT_EQ(runtime_variable_value("hadrel_uv"), "/managed/uv");
  ::unsetenv("HADREL_UV_BIN");
  EXPECT_EQ(runtime_variable_value("UV_BIN"), std::nullopt);
  ::setenv("HADREL_STDIO_TOKEN", "secret", 1);
  EXPECT_EQ(runtime_variable_value("HADREL_STDIO_TOKEN"), std::nullopt);
  ::unsetenv("HADREL_STDIO_TOKEN");
}

}  // namespace
}  // namespace hadrel::app::shell_tool
