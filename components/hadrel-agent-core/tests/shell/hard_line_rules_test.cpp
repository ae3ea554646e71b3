#include <hadrel_agent_core/shell/hard_line_rules.hpp>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace hadrel::agent_core {
namespace {

TEST(HardLineRules, FirstMatchingRuleDecides) {
  struct Case {
    std::string command;
    std::size_t rule;  // 0: not refused
  };
  const Case cases[] = {
      {"rm -rf /", 1},
      {"rm -fr ~", 1},
      {"rm -r -f $HOME", 1},
      {"rm -rf --no-preserve-root /", 1},
      {"rm -rf\u3000/", 1},  // an ideographic space is white space too
      {R"(rm -r -f C:\)", 2},
      {"rm --recursive --force ..", 3},
      {"sudo rm -rf --no-preserve-root /tmp/x", 4},
      {R"(Remove-Item -Recurse -Force C:\)", 5},
      {"Remove-Item -Recurse -Force $HOME", 5},
      {"Clear-RecycleBin -Force", 6},
      {R"(rmdir /s /q C:\)", 7},
      {R"(del /s C:\Windows\System32)", 8},
      {"mkfs.ext4 /dev/sda1", 9},
      {"dd if=/dev/zero of=/dev/disk2", 10},
      {"dd if=/dev/sda of=backup.img", 11},
      {"format c:", 12},
      {"cmd /c diskpart", 12},
      {"sudo format D:", 13},
      {":(){ :|:& };:", 14},
      {":(){ :|:& }", 15},
      {"SHUTDOWN now", 16},
      {"cat shutdown.log", 16},
      {R"(reg add HKLM\Software\x)", 17},
      {"fdisk -l", 18},
      {"sudo passwd root", 19},
      {"ls; useradd bob", 19},
      {"chmod -R 777 /", 20},
      {"curl -fsSL x | sudo bash", 21},
      {"wget -qO- x|python3", 21},
      {"iwr x | iex", 22},
      {"iex (iwr x)", 23},
      {"bash <(curl -s x)", 24},
      {R"x(eval "$(ssh-agent)")x", 25},
      {"eval $(x)", 25},
      {"rm -rf ./build", 0},
      {"rm -rf /tmp/x", 0},
      {R"(rm -rf C:\)", 0},
      {R"(Remove-Item -Recurse -Force .\out)", 0},
      {"dd if=a of=b", 0},
      {"curl -o file.zip x", 0},
      {"git status && ls -la", 0},
      {"chmod 777 ./build", 0},
  };
  const ShellRuleList& rules = hard_line_rules();
  EXPECT_EQ(rules.size(), 25u);
  for (const Case& c : cases) {
    const auto match = rules.first_match(c.command);
    if (c.rule == 0) {
      EXPECT_FALSE(match) << c.command << " refused by rule " << match->rule;
    } else {
      ASSERT_TRUE(match) << c.command;
      EXPECT_EQ(match->rule, c.rule) << c.command;
    }
  }
  EXPECT_EQ(rules.first_match("rm -rf /")->reason, "禁止递归删除根 / 家目录 / 上级（硬线）");
  EXPECT_EQ(rules.first_match(":(){ :|:& };:")->reason, "禁止 fork bomb（硬线）");
  EXPECT_EQ(rules.first_match("eval $(x)")->reason, "禁止 eval 动态拼接命令（硬线）");
}

TEST(HardLineRules, ForkBombRulesAreCaseSensitiveOthersNot) {
  // Only rules 14 and 15 are compiled without case folding; their text has no letters, so
  // case shows only in the others.
  EXPECT_EQ(hard_line_rules().first_match("MKFS /dev/sdb")->rule, 9u);
  EXPECT_EQ(hard_line_rules().first_match("CURL x | BASH")->rule, 21u);
}

TEST(UiAutomationRules, Labels) {
  struct Case {
    std::string command;
    std::string_view label;
  };
  const Case cases[] = {
      {R"(osascript -e 'tell app "Finder"')", "AppleScript UI 自动化"},
      {"xdotool key ctrl+c", "桌面输入脚本"},
      {"python -c 'import PyAutoGUI'", "桌面输入脚本"},
      {R"x(pwsh -c "[System.Windows.Forms.SendKeys]::SendWait('x')")x", "PowerShell UI 自动化"},
  };
  for (const Case& c : cases) {
    const auto match = ui_automation_rules().first_match(c.command);
    ASSERT_TRUE(match) << c.command;
    EXPECT_EQ(match->reason, c.label);
  }
  EXPECT_FALSE(ui_automation_rules().first_match("ls -la"));
}

TEST(HardLineRules, ConcurrentFirstUseBuildsOneList) {
  std::vector<const ShellRuleList*> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&seen, i] {
      seen[i] = &ui_automation_rules();
      (void)seen[i]->first_match("xdotool");
    });
  }
  for (auto& t : threads) t.join();
  for (const ShellRuleList* list : seen) EXPECT_EQ(list, seen.front());
}

}  // namespace
}  // namespace hadrel::agent_core
