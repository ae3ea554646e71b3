#include <hadrel_agent_core/shell/risk_recognisers.hpp>

#include <string>

#include <gtest/gtest.h>

#include <hadrel_agent_core/shell/inspection_commands.hpp>
#include <hadrel_agent_core/shell/risk_paths.hpp>

namespace hadrel::agent_core {
namespace {

using Recogniser = bool (*)(std::string_view, std::string_view);

struct RecogniserCase {
  Recogniser recogniser;
  std::string_view name;
  std::string_view command;
  bool expected;
};

bool recognise_read_only(std::string_view l, std::string_view h) { return is_read_only_command(l, h); }
bool recognise_pipeline(std::string_view l, std::string_view) { return is_read_only_pipeline(l); }

TEST(RiskRecognisers, FamiliesFromThePatternTables) {
  const RecogniserCase cases[] = {
      {recognise_read_only, "read-only", "git log --oneline", true},
      {recognise_read_only, "read-only", "git status", true},
      {recognise_read_only, "read-only", "git add .", false},
      {recognise_read_only, "read-only", "git stash list", false},
      {recognise_read_only, "read-only", "git branch -d old", false},
      {recognise_read_only, "read-only", "git branch", true},
      {recognise_read_only, "read-only", "cargo tree", true},
      {recognise_read_only, "read-only", "cargo metadata", true},
      {recognise_read_only, "read-only", "cargo build", false},
      {recognise_read_only, "read-only", "node --version", true},
      {recognise_read_only, "read-only", "python3 -v", true},
      {recognise_read_only, "read-only", "python script.py", false},
      {recognise_read_only, "read-only", "wsl -l -v", true},
      {recognise_read_only, "read-only", "wsl", false},
      {recognise_read_only, "read-only", "wsl --shutdown", false},
      {recognise_read_only, "read-only", "wsl -d ubuntu", false},
      {recognise_read_only, "read-only", "sysctl -w x=1", false},
      {recognise_read_only, "read-only", "wmic os get caption", true},
      {recognise_read_only, "read-only", "wmic process call create x", false},
      {recognise_read_only, "read-only", "get-childitem . | remove-item", false},
      {recognise_pipeline, "pipeline", "get-childitem | select-object name", true},
      {recognise_pipeline, "pipeline", "cat f | sh", false},
      {recognise_pipeline, "pipeline", "cat f | python3", false},
      {recognise_pipeline, "pipeline", "cat f | | grep", false},
      {is_managed_package_install, "managed install", "npm install -g", true},
      {is_managed_package_install, "managed install", "pip install requests==2.0 'x'", false},
      {is_managed_package_install, "managed install", "pip install git+https://x/y.git", false},
      {is_managed_package_install, "managed install", "uv pip install numpy", true},
      {is_package_install, "install", "pip install git+https://x/y.git", true},
      {is_package_install, "install", "apt-get install jq", true},
      {is_workspace_file_tidy, "tidy", "mv a.txt b.txt", true},
      {is_workspace_file_tidy, "tidy", "mv a.txt /tmp/b.txt", false},
      {is_workspace_file_tidy, "tidy", "mv ../a b", false},
      {is_script_file_run, "script", "./build.sh", true},
      {is_script_file_run, "script", "bash -x deploy.sh", true},
      {is_script_file_run, "script", "powershell -file x.ps1", true},
      {is_script_file_run, "script", "bash -c 'x'", false},
      {is_script_file_run, "script", "perl tool.pm", true},
      {is_script_file_run, "script", "cmd /c run.bat", true},
      {is_script_file_run, "script", "/abs/build.sh", false},
      {is_python_script_run, "python", "python3.12 x.py", true},
      {is_python_script_run, "python", "python -m x.py", false},
      {is_workspace_git_write, "git write", "git commit -m x", true},
      {is_workspace_git_write, "git write", "git push", false},
      {is_workspace_git_write, "git write", "git add -f x", false},
      {is_workspace_build_or_test, "build", "npm test", true},
      {is_workspace_build_or_test, "build", "python -c \"run test\"", false},
      {is_sandboxable_inline_command, "sandboxable", "node -e 'x'", true},
      {is_sandboxable_inline_command, "sandboxable", "python -c 'x' > f", false},
  };
  for (const RecogniserCase& c : cases) {
    const std::string head = command_program_name(c.command);
    EXPECT_EQ(c.recogniser(c.command, head), c.expected) << c.name << ": " << c.command;
  }
}

TEST(RiskRecognisers, SmallTests) {
  EXPECT_TRUE(is_catastrophic_command("rm -rf /tmp/x"));
  EXPECT_TRUE(is_deletion_option("-Rf"));
  EXPECT_TRUE(is_deletion_option("/S"));
  EXPECT_TRUE(is_deletion_option("/q"));
  EXPECT_FALSE(is_deletion_option("-x"));
  EXPECT_FALSE(is_deletion_option("/tmp"));
  EXPECT_TRUE(mentions_system_location("type c:\\windows\\win.ini"));
  EXPECT_TRUE(mentions_system_directory("cp a /usr/local/b"));
  EXPECT_TRUE(has_inline_code_flag("python -c"));
  EXPECT_TRUE(has_only_expansions("echo $(date)"));
  EXPECT_TRUE(has_only_expansions("echo $(curl x)"));  // an argument, not the command position
  EXPECT_FALSE(has_only_expansions("$(curl x)"));
  EXPECT_TRUE(is_trivially_read_only("Get-Date"));
  EXPECT_FALSE(is_trivially_read_only(std::string(401, 'l')));
}

TEST(RiskRecognisers, SystemSettingsQuery) {
  EXPECT_TRUE(is_system_settings_query("systemctl status nginx --no-pager"));
  EXPECT_FALSE(is_system_settings_query("systemctl status nginx"));
  EXPECT_TRUE(is_system_settings_query("systemctl --no-pager -p ActiveState,SubState show nginx.service"));
  EXPECT_FALSE(is_system_settings_query("systemctl restart nginx --no-pager"));
  EXPECT_FALSE(is_system_settings_query("systemctl --force status x --no-pager"));
  EXPECT_TRUE(is_system_settings_query("reg query HKCU\\Software\\X"));
  EXPECT_FALSE(is_system_settings_query("reg add HKCU\\Software\\X"));
  EXPECT_TRUE(is_system_settings_query("pwsh -NoProfile -NonInteractive -c \"reg query HKLM\\Software\\X\""));
  EXPECT_FALSE(is_system_settings_query("pwsh -c \"reg query HKLM\\Software\\X\""));
  EXPECT_FALSE(is_system_settings_query("reg query 'unbalanced"));
}

TEST(InspectionCommands, Classifiers) {
  for (const char* command : {"ls -la", "Get-ChildItem .", "cat 'a.txt'", "git status --short",
                              "python3 -c \"from PIL import Image; im=Image.open('a.png'); print(im.size)\""}) {
    EXPECT_TRUE(is_inspection_command(command)) << command;
  }
  for (const char* command : {"ls > list.txt", "ls; python -c 'import subprocess'",
                              "python3 -c \"f=open('a.txt'); print(f.read())\"", "make", "ls"}) {
    EXPECT_EQ(is_inspection_command(command), std::string_view(command) == "ls") << command;
  }
  EXPECT_TRUE(is_bookkeeping_tool("think"));
  EXPECT_TRUE(is_bookkeeping_tool("remember"));
  EXPECT_FALSE(is_bookkeeping_tool("run_command"));
  EXPECT_EQ(office_skill_kind("/x/skills/office-pptx/scripts/create_pptx.py"), OfficeSkillKind::pptx);
  EXPECT_EQ(office_skill_kind("office-docx and office-pptx"), OfficeSkillKind::pptx);
  EXPECT_EQ(office_skill_kind("C:\\skills\\PDF\\x"), OfficeSkillKind::pdf);
  EXPECT_EQ(office_skill_kind("notes.txt"), OfficeSkillKind::none);
}

}  // namespace
}  // namespace hadrel::agent_core
