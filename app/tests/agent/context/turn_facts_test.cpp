#include <hadrel_lib/agent/context/turn_facts.hpp>

#include <gtest/gtest.h>

#include <hadrel_types/settings_defaults.hpp>

namespace hadrel::app::agent_context {
namespace turn_facts_test {

TEST(PermissionFact, EachModeWordHasItsTextAndOthersTheStandardOne) {
  struct Case {
    std::string word;
    std::string starts_with;
  };
  const std::vector<Case> cases = {
      {"auto", "完全访问："},        {"acceptEdits", "专注执行："},  {"accept_edits", "专注执行："},
      {"accept-edits", "专注执行："}, {"explore", "探索模式（只读）："}, {"explore_readonly", "探索模式（只读）："},
      {"readonly", "受限权限："},    {"restricted", "受限权限："},   {"Auto", "标准权限："},
      {"", "标准权限："},            {"normal", "标准权限："},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(permission_fact(c.word).rfind(c.starts_with, 0), 0u) << c.word << ": " << permission_fact(c.word);
  }
  EXPECT_EQ(permission_fact("auto"), "完全访问：正常工具与命令自动执行；灾难性安全硬线仍不可绕过。");
}

TEST(SandboxFact, LevelsAndExtras) {
  const auto profile = [](std::uint8_t level) { return sandbox_fact(SandboxFactInput{level, 0, false, false, false}); };
  EXPECT_EQ(profile(0), "沙箱档：关闭（仍受敏感路径防护与命令硬线约束；工作目录仅为默认输出位置）。");
  EXPECT_EQ(profile(1).rfind("沙箱档：workspace（", 0), 0u);
  EXPECT_EQ(profile(2).rfind("沙箱档：workspace_deny（", 0), 0u);
  EXPECT_EQ(profile(3), profile(7));
  EXPECT_EQ(profile(3).rfind("沙箱档：read_only（", 0), 0u);
  EXPECT_EQ(profile(4), profile(5));
  EXPECT_EQ(profile(4).rfind("沙箱档：strict（", 0), 0u);

  EXPECT_EQ(sandbox_fact(SandboxFactInput{1, 2, true, false, false}),
            profile(1) + "（额外授权目录 2 个；工具输出会脱敏主机绝对路径）");
  EXPECT_EQ(sandbox_fact(SandboxFactInput{0, 0, false, true, true}),
            profile(0) + "（shell 已启用 OS 写强制；子代理写隔离已启用）");
}

TEST(SandboxFact, ReadFromTheSystemSettings) {
  types::SystemSettings settings = types::default_system_settings();
  settings.sandbox_profile = "";
  EXPECT_EQ(sandbox_fact_input(settings).level, 1);
  settings.sandbox_profile = "workspace-deny";
  settings.sandbox_mask_host_paths = true;
  settings.sandbox_os_enforce = true;
  const SandboxFactInput read = sandbox_fact_input(settings);
  EXPECT_EQ(read.level, 2);
  EXPECT_TRUE(read.redacts_host_paths);
  EXPECT_TRUE(read.os_write_enforcement);
  settings.sandbox_profile = "off";
  EXPECT_EQ(sandbox_fact_input(settings).level, 0);
  settings.sandbox_profile = "unheard-of";
  EXPECT_EQ(sandbox_fact(sandbox_fact_input(settings)).rfind("沙箱档：read_only（", 0), 0u);
}

TEST(TimeFact, UtcSecondsOrTheCurrentTimeWithMillisecondsOutOfRange) {
  EXPECT_EQ(time_fact(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(time_fact(1'700'000'000'999), "2023-11-14T22:13:20Z");
  EXPECT_EQ(time_fact(-1), "1969-12-31T23:59:59Z");
  const std::string now = time_fact(std::numeric_limits<std::int64_t>::max());
  ASSERT_EQ(now.size(), std::string("2026-01-01T00:00:00.000Z").size()) << now;
  EXPECT_EQ(now[19], '.');
  EXPECT_EQ(now.back(), 'Z');
}

}  // namespace turn_facts_test
}  // namespace hadrel::app::agent_context
