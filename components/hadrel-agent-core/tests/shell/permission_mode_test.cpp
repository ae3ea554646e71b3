#include <hadrel_agent_core/context/turn_utils.hpp>
#include <hadrel_agent_core/sandbox/approval_policy.hpp>
#include <hadrel_agent_core/shell/permission_mode.hpp>
#include <hadrel_agent_core/shell/shell_risk.hpp>

#include <gtest/gtest.h>

namespace hadrel::agent_core {
namespace {

constexpr std::uint8_t kRestricted = 0, kNormal = 1, kAcceptEdits = 2, kAuto = 3, kExplore = 4;

TEST(PermissionModePolicy, ApprovalByModeLevelAndKey) {
  struct Case {
    std::uint8_t mode;
    std::uint8_t level;
    bool exempt;
    std::string_view key;
    bool approval;
  };
  const Case cases[] = {
      {kNormal, 1, false, "shell:managed_package", false},
      {kExplore, 1, false, "shell:managed_package", true},
      {kNormal, 2, false, "shell:managed_package", false},
      {kRestricted, 0, false, "fs.write:modify", true},
      {kRestricted, 0, false, "fs.write:create", true},
      {kExplore, 0, false, "fs.write:artifact", true},
      {kNormal, 2, false, "fs.write:modify", false},
      {kAcceptEdits, 3, false, "fs.write:create", false},
      {kAuto, 3, false, "fs.write:modify", false},
      {kAuto, 3, false, "shell:dangerous", false},
      {kNormal, 0, false, "shell:dangerous", true},
      {kAcceptEdits, 0, false, "fs.delete:user", true},
      {kNormal, 0, false, "fs.delete:artifact", false},
      {kNormal, 1, false, "fs.delete:artifact", true},
      {kAuto, 1, false, "fs.delete:artifact", false},
      {kNormal, 1, true, "fs.delete:artifact", false},
      {kNormal, 1, false, "fs.write:external", true},
      {kNormal, 1, false, "doom_loop", true},
      {kExplore, 0, false, "shell:workspace_safe", false},
      {kExplore, 1, false, "shell:workspace_safe", true},
      {kNormal, 3, false, "shell:generic", true},
      {kAuto, 3, false, "shell:generic", false},
      {kRestricted, 1, false, "shell:workspace_safe", true},
      {kNormal, 1, false, "shell:workspace_safe", false},
      {kRestricted, 2, false, "shell:generic", true},
      {kAcceptEdits, 2, false, "shell:generic", false},
      {9, 1, false, "fs.write:create", true},
      {kNormal, 7, false, "shell:generic", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mode_requires_approval(c.mode, c.level, c.exempt, c.key), c.approval)
        << "mode " << int(c.mode) << " level " << int(c.level) << " " << c.key;
  }
}

TEST(PermissionModePolicy, KeySets) {
  for (std::string_view key : {"shell:dangerous", "shell:package_install", "doom_loop", "fs.write:external",
                               "fs.delete:user", "fs.delete:"}) {
    EXPECT_TRUE(is_high_risk_permission_key(key)) << key;
  }
  for (std::string_view key : {"fs.delete:artifact", "fs.write:modify", "Shell:dangerous", "shell:generic"}) {
    EXPECT_FALSE(is_high_risk_permission_key(key)) << key;
  }
  EXPECT_TRUE(is_routine_create_key("fs.write:create"));
  EXPECT_TRUE(is_routine_create_key("fs.write:artifact"));
  EXPECT_FALSE(is_routine_create_key("fs.write:modify"));
}

TEST(ShellRiskByMode, ModeLabelOnlyInPlanRuns) {
  EXPECT_EQ(permission_mode_label("plan", "acceptEdits"), "accept_edits");
  EXPECT_EQ(permission_mode_label("plan", "auto"), "normal");
  EXPECT_EQ(permission_mode_label("plan", "readonly"), "restricted");
  EXPECT_EQ(permission_mode_label("plan", "explore_readonly"), "explore");
  EXPECT_EQ(permission_mode_label("plan", "whatever"), "normal");
  EXPECT_EQ(permission_mode_label("agent", "acceptEdits"), "acceptEdits");
}

TEST(ShellRiskByMode, Verdicts) {
  using V = PermissionVerdict;
  struct Case {
    std::optional<std::string_view> rule;
    bool required, forced, session, external;
    V verdict;
  };
  const Case cases[] = {
      {"deny", false, false, true, true, V::deny},
      {std::nullopt, false, false, false, false, V::allow},
      {std::nullopt, true, false, false, false, V::ask},
      {"allow", true, false, false, false, V::allow},
      {"allow", true, true, false, false, V::ask},
      {std::nullopt, true, false, true, false, V::allow},
      {std::nullopt, true, true, true, false, V::ask},
      {std::nullopt, true, true, false, true, V::allow},
      {"other", true, false, false, false, V::ask},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(permission_verdict(c.rule, c.required, c.forced, c.session, c.external), c.verdict)
        << c.rule.value_or("-") << c.required << c.forced << c.session << c.external;
  }
}

TEST(ShellRiskByMode, GuiLaunchPerPlatform) {
  struct Case {
    std::string_view platform;
    std::string_view command;
    bool launch;
  };
  const Case cases[] = {
      {"macos", "open -a Preview x.png", true},
      {"macos", "OPEN x", true},
      {"macos", "openssl rand 4", false},
      {"macos", "/usr/bin/open x", true},
      {"linux", "xdg-open file.pdf", true},
      {"linux", "open file.pdf", false},
      {"freebsd", "xdg-open file.pdf", true},
      {"windows", R"(start "" notepad)", true},
      {"windows", "start /b worker.exe", false},
      {"windows", "cmd /c start x", true},
      {"windows", "cmd /c dir", false},
      {"windows", "cmd /q /c start x", true},
      {"windows", "Start-Process calc", true},
      {"windows", "explorer.exe .", true},
      {"windows", "xdg-open x", false},
      {"plan9", "open x", false},
      {"linux", "   ", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_gui_launch_command(c.platform, c.command), c.launch) << c.platform << ": " << c.command;
  }
  EXPECT_TRUE(is_gui_launch_any_platform("xdg-open a.pdf"));
  EXPECT_FALSE(is_gui_launch_any_platform("ls"));
  EXPECT_EQ(current_platform_name(), "linux");
}

TEST(ShellRiskByMode, ProgramAndStartWords) {
  EXPECT_EQ(program_word(R"( "C:\Windows\System32\CMD.EXE" )"), "cmd");
  EXPECT_TRUE(is_start_word("Start-Process"));
  EXPECT_FALSE(is_start_word("started"));
  EXPECT_TRUE(start_runs_in_background("start", {"-wait", "/B", "x"}));
  EXPECT_FALSE(start_runs_in_background("start", {"x", "/b"}));
  EXPECT_FALSE(start_runs_in_background("start", {}));
}

// The run's approval policy answers from its permission mode; the rest of the
// shell risk policy is not built and says so.
TEST(ModeApprovalPolicy, AnswersFromThePermissionModeOfTheSetting) {
  const auto policy = mode_approval_policy();
  const auto mode = [](std::string_view word) { return RunSandboxSetting{parse_agent_mode_alias(word), 0, 0}; };
  EXPECT_EQ(policy->needs_approval(mode(""), 0, false, "think"), false);
  EXPECT_EQ(policy->needs_approval(mode("restricted"), 0, false, "think"), false);
  EXPECT_EQ(policy->needs_approval(mode("restricted"), 1, true, "fs.write:create"), true);
  EXPECT_EQ(policy->needs_approval(mode("auto"), 3, false, "shell:dangerous"), false);
  EXPECT_EQ(policy->needs_approval(mode("explore"), 1, false, "read"), true);
  const auto paths = policy->derive_target_paths("fs.write:create", nlohmann::json::object(), "/w");
  ASSERT_FALSE(paths);
  EXPECT_EQ(paths.error().code, "NOT_AVAILABLE_IN_BUILD");
}

}  // namespace
}  // namespace hadrel::agent_core
