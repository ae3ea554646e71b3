#include <gtest/gtest.h>

#include <hadrel_agent_core/prompt/builtin_texts.hpp>
#include <hadrel_agent_core/prompt/system_prompt.hpp>

namespace hadrel::agent_core {
namespace system_prompt_test {

PromptInput base_input() {
  PromptInput input;
  input.run_started_at = "2024-05-01T08:30:00Z";
  input.work_dir = "/home/u/work";
  input.mode = "execute";
  input.workbench = "general";
  input.permission = "default";
  input.sandbox = "";
  input.language = "zh-CN";
  return input;
}

AssembledSystemPrompt assemble(const PromptInput& input, std::vector<std::string> delivered = {},
                               bool planning_tail = false) {
  return assemble_system_prompt_with(input, delivered, PromptSectionRegistry{}, planning_tail);
}

std::string run_context(const AssembledSystemPrompt& prompt) {
  const auto at = prompt.system_text.find("【运行环境】");
  return at == std::string::npos ? std::string() : prompt.system_text.substr(at);
}

std::string line_of(const std::string& text, std::string_view prefix) {
  const auto at = text.find(prefix);
  if (at == std::string::npos) return {};
  return text.substr(at, text.find('\n', at) - at);
}

TEST(AssembleSystemPrompt, SystemTextIsConstitutionThenProductThenRunContext) {
  PromptSectionRegistry registry;
  ASSERT_TRUE(register_prompt_section(
      registry, prompt_section_new("product.guidance.ocr", "product-shell", SectionTier::Stable, 205, SectionLayer::Product,
                                   SectionReplacement::sealed(), "capability.ocr.parameter-scope", "OCR GUIDANCE")));
  const auto prompt = assemble_system_prompt_with(base_input(), {}, std::move(registry), false);
  const std::string expected_head = std::string(constitution_text(0, false)) + "\n\nOCR GUIDANCE\n\n【运行环境】\n";
  EXPECT_TRUE(prompt.system_text.starts_with(expected_head));
  ASSERT_EQ(prompt.sections.size(), 4u);
  EXPECT_EQ(prompt.sections[0].id, "core.constitution");
  EXPECT_EQ(prompt.sections[0].origin, "profile.full-stable");
  EXPECT_EQ(prompt.sections[1].id, "product.guidance.ocr");
  EXPECT_EQ(prompt.sections[2].id, "host.run-context");
  EXPECT_EQ(prompt.sections[3].id, "runtime.turn-state");
  ASSERT_EQ(prompt.system_components.size(), 3u);
  ASSERT_EQ(prompt.dynamic_components.size(), 1u);
  EXPECT_EQ(prompt.dynamic_components[0].id, "runtime.turn-state");
}

TEST(AssembleSystemPrompt, FullRunContextInOrder) {
  PromptInput input = base_input();
  input.sandbox = "沙箱档：工作区";
  input.run_context_extra = "  EXTRA  ";
  input.shell_runtime = " SHELL ";
  input.workbench = "writing";
  input.user_profile = " PROFILE ";
  input.memory = " MEMORY ";
  input.project = " PROJECT ";
  const std::string expected =
      "【运行环境】\n"
      "- 工作目录：/home/u/work（默认输出；写路径受沙箱约束）\n"
      "- 模式：执行（可读写）\n"
      "- 工作台：写作（writing）\n"
      "- 权限：default\n"
      "- 沙箱：沙箱档：工作区\n"
      "\nEXTRA\n"
      "\nSHELL\n"
      "\n" + std::string(workbench_mode_text(WorkbenchModeText::Writing, 0)) +
      "\n\n" + std::string(planning_discipline_text(false)) +
      "\n\n【关于用户（USER.md，作为事实使用）】\nPROFILE\n"
      "\n【跨会话记忆（MEMORY.md，作为事实使用）】\nMEMORY\n"
      "\nPROJECT";
  EXPECT_EQ(run_context(assemble(input)), expected);
}

TEST(AssembleSystemPrompt, LanguageSelectsTheLanguageBoundTexts) {
  PromptInput input = base_input();
  input.workbench = "design";
  const std::pair<std::string, std::size_t> cases[] = {{"en-US", 2}, {"ja", 4}, {"zh_TW", 1}, {"fr", 0}, {"", 0}};
  for (const auto& [language, index] : cases) {
    input.language = language;
    const auto prompt = assemble(input);
    EXPECT_TRUE(prompt.system_text.starts_with(constitution_text(index, false))) << language;
    EXPECT_NE(prompt.system_text.find(workbench_mode_text(WorkbenchModeText::Design, index)), std::string::npos);
    // Runtime lines and the planning discipline stay Chinese.
    EXPECT_NE(prompt.system_text.find("【运行环境】"), std::string::npos);
    EXPECT_NE(prompt.system_text.find(planning_discipline_text(false)), std::string::npos);
  }
  input.concise = true;
  input.language = "en";
  const auto concise = assemble(input);
  EXPECT_TRUE(concise.system_text.starts_with(constitution_text(2, true)));
  EXPECT_EQ(concise.sections[0].origin, "profile.concise-stable");
}

TEST(AssembleSystemPrompt, WorkDirSuffixFollowsTheSandbox) {
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"/w", "", "- 工作目录：/w（默认输出）"},
      {"/w", "沙箱档：关闭", "- 工作目录：/w（默认输出）"},
      {"/w", "profile sandbox: off", "- 工作目录：/w（默认输出）"},
      {"/w", "沙箱档：工作区写入", "- 工作目录：/w（默认输出；写路径受沙箱约束）"},
      {"", "沙箱档：工作区写入", "- 工作目录：（未设置——需落盘时请用户在设置中选择）"},
  };
  for (const auto& [work_dir, sandbox, expected] : cases) {
    PromptInput input = base_input();
    input.work_dir = work_dir;
    input.sandbox = sandbox;
    EXPECT_EQ(line_of(assemble(input).system_text, "- 工作目录："), expected) << sandbox;
  }
}

TEST(AssembleSystemPrompt, WorkbenchLabelsAndTexts) {
  struct Case {
    std::string workbench;
    std::string line;
    std::optional<WorkbenchModeText> text;
  };
  const Case cases[] = {
      {" PPTX ", "- 工作台：幻灯片（PPTX）", WorkbenchModeText::Slides},
      {"Research", "- 工作台：research（Research）", WorkbenchModeText::General},
      {"", "- 工作台：通用（general）", std::nullopt},
      {"General", "- 工作台：通用（General）", std::nullopt},
      {"Design", "- 工作台：设计（Design）", WorkbenchModeText::Design},
  };
  for (const auto& c : cases) {
    PromptInput input = base_input();
    input.workbench = c.workbench;
    const auto text = assemble(input).system_text;
    EXPECT_EQ(line_of(text, "- 工作台："), c.line);
    for (auto mode : {WorkbenchModeText::Writing, WorkbenchModeText::Design, WorkbenchModeText::Slides,
                      WorkbenchModeText::General}) {
      const bool present = text.find(workbench_mode_text(mode, 0)) != std::string::npos;
      EXPECT_EQ(present, c.text == mode) << c.workbench;
    }
  }
}

TEST(AssembleSystemPrompt, PlanModeAndPlanningPlacement) {
  PromptInput input = base_input();
  input.mode = "plan";
  for (bool tail : {false, true}) {
    const auto prompt = assemble(input, {}, tail);
    EXPECT_EQ(line_of(prompt.system_text, "- 模式："), "- 模式：规划（只读 + present_plan）");
    EXPECT_NE(prompt.system_text.find(plan_mode_text(0)), std::string::npos);
    EXPECT_EQ(prompt.system_text.find("【任务规划纪律】"), std::string::npos);
    EXPECT_EQ(prompt.dynamic_block.find("【任务规划纪律】"), std::string::npos);
  }
  input.mode = "execute";
  input.detailed_planning_discipline = true;
  const auto tail = assemble(input, {}, true);
  EXPECT_EQ(tail.system_text.find("【任务规划纪律】"), std::string::npos);
  const std::string discipline(planning_discipline_text(true));
  const std::string discipline_trimmed = discipline.substr(0, discipline.size() - 1);
  EXPECT_TRUE(tail.dynamic_block.ends_with(discipline_trimmed + "\n</hadrel_internal_context>"));

  EXPECT_TRUE(planning_context_tail(std::string_view(" tail ")));
  EXPECT_FALSE(planning_context_tail(std::string_view("TAIL")));
  EXPECT_FALSE(planning_context_tail(std::nullopt));
  EXPECT_FALSE(planning_context_tail(std::string_view("\xff")));
}

TEST(AssembleSystemPrompt, TurnStateBlocksInOrder) {
  PromptInput input = base_input();
  input.turn_state_lead = " <situation>s</situation> ";
  input.checkpoint = "cp";
  input.notes = "nt";
  input.knowledge = "kn";
  input.browser = "page";
  input.workspace = " ws ";
  input.goal = "gl";
  input.tasks = " t1 ";
  input.todos = "td";
  input.turn_state_extra = " extra ";
  input.notices = {" n1 ", "", "n2"};
  input.planning_reminder = true;
  input.multi_agent_note = true;
  const auto prompt = assemble(input);
  const std::string expected_text =
      "- 本次执行开始时间（UTC）：2024-05-01T08:30:00Z\n\n"
      "<situation>s</situation>\n\n"
      "<checkpoint>\ncp\n</checkpoint>\n\n"
      "<notes>\nnt\n</notes>\n\n"
      "<knowledge>\nkn\n</knowledge>\n\n"
      "<browser>\npage\n</browser>\n" + std::string(browser_scene_guidance_text()) + "\n\n"
      "ws\n\n"
      "<goal>\ngl\n</goal>\n\n"
      "<tasks>\n推进/收口用 task；与当前提问无关时先直接回答，勿主动重启旧任务\nt1\n</tasks>\n\n"
      "<todos>\ntd\n</todos>\n\n"
      "extra\n\n"
      "<notice>\nn1\n</notice>\n\n"
      "<notice>\nn2\n</notice>\n\n"
      "【规划提醒】仅当结构化计划确有帮助时使用 update_plan；直接任务立即执行。\n\n"
      "【多子代理】复杂协作需要汇总交付时，先用 update_plan 记录本轮真实分工、汇总与核验，再用 delegate_tasks "
      "并行启动多个 background 子代理；结果返回后按事实更新计划。单个独立子任务无需清单。";
  EXPECT_EQ(prompt.dynamic_block,
            "<hadrel_internal_context source=\"dynamic\">\n" + expected_text + "\n</hadrel_internal_context>");
}

TEST(AssembleSystemPrompt, DeliveredNamesSceneAndNotices) {
  PromptInput input = base_input();
  input.tasks = "t";
  input.todos = "td";
  input.goal = "g";
  input.checkpoint = "ends </checkpoint> here";
  input.browser = "ignored when a scene is present";
  input.scene = PromptScene{"office", " body ", " guide "};
  const std::string long_head(90, 'a');
  input.notices = {long_head + "MIDDLE-ONE" + std::string(30, 'z'), long_head + "MIDDLE-TWO" + std::string(30, 'z')};
  const auto prompt = assemble(input, {"tasks", "goal"});
  const auto& block = prompt.dynamic_block;
  EXPECT_EQ(block.find("<tasks>"), std::string::npos);
  EXPECT_NE(block.find("<goal>\ng\n</goal>"), std::string::npos);
  EXPECT_NE(block.find("<todos>"), std::string::npos);
  EXPECT_NE(block.find("<checkpoint>\nends  here\n</checkpoint>"), std::string::npos);
  EXPECT_NE(block.find("<office>\nbody\n</office>\nguide"), std::string::npos);
  EXPECT_EQ(block.find("<browser>"), std::string::npos);
  EXPECT_NE(block.find("MIDDLE-ONE"), std::string::npos);
  EXPECT_EQ(block.find("MIDDLE-TWO"), std::string::npos);

  input.scene = PromptScene{"office", "  ", "guide"};
  const auto empty_scene = assemble(input);
  EXPECT_EQ(empty_scene.dynamic_block.find("<browser>"), std::string::npos);
  EXPECT_EQ(empty_scene.dynamic_block.find("guide"), std::string::npos);
}

TEST(AssembleSystemPrompt, EmptyTurnStateStillHasTheStartLine) {
  const auto prompt = assemble(base_input());
  EXPECT_EQ(prompt.dynamic_block,
            "<hadrel_internal_context source=\"dynamic\">\n- 本次执行开始时间（UTC）：2024-05-01T08:30:00Z\n"
            "</hadrel_internal_context>");
}

TEST(WrapInTag, TrimsAndRemovesTheClosingTag) {
  EXPECT_EQ(wrap_in_tag("goal", "  g  "), "<goal>\ng\n</goal>");
  EXPECT_EQ(wrap_in_tag("goal", "</goal>"), "");
  EXPECT_EQ(wrap_in_tag("goal", ""), "");
}

TEST(PromptLanguageIndex, NormalisedCodes) {
  const std::pair<std::string, std::size_t> cases[] = {{"zh", 0}, {"zh-TW", 1}, {"EN_us", 2}, {"es-MX", 3},
                                                       {"ja-JP", 4}, {"ko", 5}, {"de", 0}, {"", 0}};
  for (const auto& [tag, index] : cases) EXPECT_EQ(prompt_language_index(tag), index) << tag;
}

}  // namespace system_prompt_test
}  // namespace hadrel::agent_core
