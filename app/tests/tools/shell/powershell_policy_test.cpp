#include <hadrel_lib/tools/shell/powershell_policy.hpp>

#include <cstdlib>

#include <gtest/gtest.h>

namespace hadrel::app::shell_tool {
namespace {

TEST(PowershellToCoreutils, MapsTheFileCmdlets) {
  const std::pair<std::string_view, std::string_view> mapped[] = {
      {"Get-ChildItem -la", "ls -la"},
      {"gci C:\\Users -Force", "ls -la -a C:\\Users"},
      {"Get-ChildItem -Name", "ls -1"},
      {"get-childitem -Path 'C:\\My Dir' -lt", "ls -lt \"C:\\My Dir\""},
      {"Get-ChildItem", "ls -la"},
      {"Get-Content a.txt b.txt", "cat a.txt b.txt"},
      {"gc 'my file.txt'", "cat \"my file.txt\""},
      {"Get-Content -LiteralPath \"it's.txt\"", "cat \"it's.txt\""},
      {"Select-String -Pattern foo -Path a.txt", "grep -n foo a.txt"},
      {"Select-String 'a b' notes.md extra", "grep -n \"a b\" notes.md"},
      {"Get-FileHash f", "sha256sum f"},
      {"Get-FileHash -Algorithm sha256 f", "sha256sum f"},
      {"Copy-Item a b", "cp a b"},
      {"cpi -Path a -Destination 'b c'", "cp a \"b c\""},
      {"Move-Item -dest d s", "mv s d"},
      {"mi a b", "mv a b"},
      {"Remove-Item x", "rm x"},
      {"ri -p x y", "rm x y"},
  };
  for (const auto& [command, coreutils] : mapped) {
    const auto result = powershell_to_coreutils(command);
    ASSERT_TRUE(result) << command;
    EXPECT_EQ(result->command, coreutils) << command;
    EXPECT_EQ(result->shell, "powershell");
  }
}

TEST(PowershellToCoreutils, LeavesEverythingElseUnmapped) {
  for (std::string_view command : {
           "gci env:",                              // a PowerShell drive is not a path
           "Get-ChildItem -Recurse",                // filters and recursion are never mapped
           "Get-ChildItem -Filter *.txt",
           "Get-ChildItemX",                        // the name must end the word
           "gci",                                   // an alias needs the space after it
           "Get-Content",                           // no path
           "Get-Content http://x/y",                // a URL is not a path
           "Get-Content -Path",                     // a path parameter without a value
           "Get-Content -Path -x",
           "Get-Content a -Raw",                    // an option not listed
           "Select-String foo",                     // one positional word
           "Select-String -SimpleMatch foo a",
           "Get-FileHash -Algorithm MD5 f",
           "Copy-Item -Recurse a b",
           "Move-Item a",
           "Copy-Item a b c",
           "Copy-Item env:x b",
           "Remove-Item -Recurse x",
           "ri -r x",
           "Remove-Item -Force x",
           "Get-Content $env:TEMP\\a",
           "Get-ChildItem | ForEach-Object { $_.Name }",
           "Get-Content a; rm b",
           "Get-Content 'open",
           "ls -la",
           "",
       }) {
    EXPECT_FALSE(powershell_to_coreutils(command)) << command;
  }
}

class CommandIntents : public ::testing::Test {
 protected:
  void TearDown() override { ::unsetenv("HADREL_SHELL_PS_REWRITE"); }
};

CommandIntent listing(std::vector<std::string> paths) { return {CommandIntent::Kind::listing, std::move(paths)}; }

TEST_F(CommandIntents, ListingsMeanTheSameAcrossShells) {
  const std::pair<std::string_view, std::optional<CommandIntent>> cases[] = {
      {"Get-ChildItem -la", listing({"."})},
      {"ls -la", listing({"."})},
      {"dir /b", listing({"."})},
      {"DIR /A work", listing({"work"})},
      {"ls -al out 'my dir'", listing({"out", "my dir"})},
      {"gci C:\\Users -Force", listing({"C:\\Users"})},
      {"powershell -NoProfile -Command Get-ChildItem -la", listing({"."})},
      {"\"C:\\Program Files\\PowerShell\\7\\pwsh.EXE\" -wd C:\\w -c gci out", listing({"out"})},
      {"pwsh -File x.ps1 -c", std::nullopt},
      {"powershell -EncodedCommand ZABpAHIA", std::nullopt},
      {"ls /tmp", std::nullopt},
      {"ls -R", std::nullopt},
      {"Get-ChildItem -Name", std::nullopt},
      {"ls -la | head", std::nullopt},
      {"cat a", std::nullopt},
  };
  for (const auto& [command, intent] : cases) {
    EXPECT_EQ(command_intent(IntentMode::powershell, command), intent) << command;
  }
}

TEST_F(CommandIntents, SwitchTurnsTheCmdletMappingOff) {
  for (std::string_view off : {"off", " FALSE ", "0"}) {
    ::setenv("HADREL_SHELL_PS_REWRITE", std::string(off).c_str(), 1);
    EXPECT_FALSE(powershell_rewrite_enabled()) << off;
    EXPECT_EQ(command_intent(IntentMode::powershell, "powershell -NoProfile -Command Get-ChildItem -la"), std::nullopt);
    EXPECT_EQ(command_intent(IntentMode::powershell, "ls -la"), listing({"."}));
  }
  for (std::string_view on : {"1", "no", ""}) {
    ::setenv("HADREL_SHELL_PS_REWRITE", std::string(on).c_str(), 1);
    EXPECT_TRUE(powershell_rewrite_enabled()) << on;
  }
}

TEST_F(CommandIntents, OfficeScriptRuns) {
  const CommandIntent create{CommandIntent::Kind::office_script,
                             {"skills/office-docx/scripts/create_docx.py", "spec.json", "out.docx"}};
  const std::pair<std::string_view, std::optional<CommandIntent>> cases[] = {
      {"python skills/office-docx/scripts/create_docx.py spec.json out.docx", create},
      {"python skills/office-docx/scripts/create_docx.py spec.json out.docx --help", std::nullopt},
      {"python skills/office-docx/scripts/create_docx.py", std::nullopt},
      {"python skills/Office-Docx/scripts/create_docx.py spec.json", std::nullopt},
      {"python skills/office-docx/create_docx.py spec.json", std::nullopt},
      {"node skills/office-docx/scripts/create_docx.py spec.json", std::nullopt},
      {"python skills/office-docx/scripts/build.py spec.json", std::nullopt},
  };
  for (const auto& [command, intent] : cases) {
    EXPECT_EQ(command_intent(IntentMode::office_script, command), intent) << command;
  }
  const auto windows = command_intent(
      IntentMode::office_script, "C:\\py\\PYTHON3.EXE C:\\s\\office-xlsx\\scripts\\create_xlsx.py --out a.xlsx");
  ASSERT_TRUE(windows);
  EXPECT_EQ(windows->items.size(), 3u);
  EXPECT_EQ(command_intent(IntentMode::office_script, "ls -la"), std::nullopt);
}

}  // namespace
}  // namespace hadrel::app::shell_tool
