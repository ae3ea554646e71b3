#include <gtest/gtest.h>

#include <hadrel_agent_core/prompt/builtin_texts.hpp>
#include <hadrel_util/text.hpp>

namespace hadrel::agent_core {
namespace builtin_texts_test {

TEST(BuiltinTexts, ByteLengthsOfTheGivenTexts) {
  EXPECT_EQ(constitution_text(0, false).size(), 2821u);
  EXPECT_EQ(constitution_text(2, false).size(), 3485u);
  EXPECT_EQ(constitution_text(0, true).size(), 3160u);
  EXPECT_EQ(constitution_text(2, true).size(), 3664u);
  EXPECT_EQ(workbench_mode_text(WorkbenchModeText::Writing, 0).size(), 327u);
  EXPECT_EQ(workbench_mode_text(WorkbenchModeText::Writing, 2).size(), 472u);
  EXPECT_EQ(workbench_mode_text(WorkbenchModeText::Design, 0).size(), 298u);
  EXPECT_EQ(workbench_mode_text(WorkbenchModeText::Design, 2).size(), 375u);
  EXPECT_EQ(workbench_mode_text(WorkbenchModeText::Slides, 0).size(), 477u);
  EXPECT_EQ(workbench_mode_text(WorkbenchModeText::Slides, 2).size(), 553u);
  EXPECT_EQ(workbench_mode_text(WorkbenchModeText::General, 0).size(), 309u);
  EXPECT_EQ(workbench_mode_text(WorkbenchModeText::General, 2).size(), 398u);
  EXPECT_EQ(plan_mode_text(0).size(), 678u);
  EXPECT_EQ(plan_mode_text(2).size(), 800u);
  EXPECT_EQ(planning_discipline_text(false).size(), 1039u);
  EXPECT_EQ(planning_discipline_text(true).size(), 1439u);
  EXPECT_EQ(browser_scene_guidance_text().size(), 3440u);
}

TEST(BuiltinTexts, ExactOpeningsAndEndings) {
  EXPECT_TRUE(constitution_text(0, false).starts_with("你是 Tolvane——在用户本机运行、以办公任务为主的桌面智能体。\n\n【设定】"));
  EXPECT_TRUE(constitution_text(2, false).starts_with("You are Tolvane—a desktop agent that runs on the user's machine"));
  EXPECT_TRUE(plan_mode_text(0).ends_with("交付计划后 `finish` 停下；勿在规划模式写盘。\n"));
  EXPECT_NE(plan_mode_text(0).find("1. 目标拆 1~3 个可验证交付物。  \n"), std::string_view::npos);
  EXPECT_TRUE(browser_scene_guidance_text().starts_with("【浏览器场景】"));
  EXPECT_TRUE(browser_scene_guidance_text().ends_with("不反复换地址、写解析脚本绕行。"));
  EXPECT_TRUE(planning_discipline_text(true).starts_with("【任务规划纪律】\n- "));
}

// Every language keeps the structure of the texts it translates: the same
// line count, one trailing line break, valid UTF-8, and the tool names.
TEST(BuiltinTexts, TranslationsKeepTheStructure) {
  const auto lines = [](std::string_view text) { return std::count(text.begin(), text.end(), '\n'); };
  for (std::size_t language = 0; language < 6; ++language) {
    for (bool concise : {false, true}) {
      const auto text = constitution_text(language, concise);
      EXPECT_TRUE(util::is_valid_utf8(text));
      EXPECT_TRUE(text.ends_with("\n") && !text.ends_with("\n\n")) << language;
      EXPECT_EQ(lines(text), lines(constitution_text(2, concise))) << language;
      for (const char* name : {"`read_file`", "`grep_files`/`glob_files`", "memory_rule_propose", "`outputs/`",
                               "`[next]`", "kind=fact", "user-profile:*"}) {
        EXPECT_NE(text.find(name), std::string_view::npos) << language << " " << name;
      }
    }
    for (auto mode : {WorkbenchModeText::Writing, WorkbenchModeText::Design, WorkbenchModeText::Slides,
                      WorkbenchModeText::General}) {
      EXPECT_EQ(lines(workbench_mode_text(mode, language)), lines(workbench_mode_text(mode, 2))) << language;
    }
    EXPECT_EQ(lines(plan_mode_text(language)), lines(plan_mode_text(2))) << language;
    EXPECT_NE(plan_mode_text(language).find(
                  R"(`{ "kind":"file_nonempty|file_exists|file_min_bytes|content_regex", "path":"…", "expect"?:"…" }`)"),
              std::string_view::npos)
        << language;
  }
  EXPECT_EQ(constitution_text(9, false), constitution_text(0, false));
}

}  // namespace builtin_texts_test
}  // namespace hadrel::agent_core
