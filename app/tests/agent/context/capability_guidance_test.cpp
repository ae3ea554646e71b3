#include <hadrel_lib/agent/context/capability_guidance.hpp>
#include <hadrel_lib/agent/context/situation_block.hpp>
#include <hadrel_lib/agent/setup/agent_composition.hpp>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace hadrel::app::agent_context {
namespace {

const product_shell::plugins::AgentComposition& builtin() {
  static const auto composition = [] {
    agent_setup::AgentCompositionCell cell;
    auto loaded = agent_setup::load_agent_composition(cell, types::RunSource::local,
                                                      [](std::string_view) { return std::nullopt; });
    return *loaded;
  }();
  return *composition;
}


std::vector<std::string> ids_of(const agent_core::PromptSectionRegistry& registry) {
  std::vector<std::string> ids;
  for (const auto& s : registry.sections()) ids.push_back(s.id);
  return ids;
}

const agent_core::PromptSection* find(const agent_core::PromptSectionRegistry& registry, std::string_view id) {
  for (const auto& s : registry.sections()) {
    if (s.id == id) return &s;
  }
  return nullptr;
}

CapabilityFlags all_areas() {
  CapabilityFlags f;
  f.office = f.report_visualization = f.im = f.web_tools = f.computer_use = f.delegation = true;
  return f;
}

const std::vector<std::string> kAllTools = {"discover_extensions", "save_skill", "browser_snapshot", "ocr"};

TEST(CapabilityGuidance, AllAreasAndToolsEmitEveryBundleInOrderPlusOcr) {
  auto flags = all_areas();
  flags.ocr = {true, true, true};
  auto sections = capability_sections(builtin(), kAllTools, flags, 0);
  EXPECT_EQ(ids_of(sections),
            (std::vector<std::string>{"task-understanding", "automation", "skill-discovery", "skill-learning", "office",
                                      "report-visualization", "web-tools", "browser", "computer-use", "im",
                                      "delegation", "product.guidance.ocr"}));
  const auto* office = find(sections, "office");
  EXPECT_EQ(office->owner, "product-shell");
  EXPECT_EQ(office->origin, "capability.office");
  EXPECT_EQ(office->order, 200u);
  EXPECT_TRUE(office->text.starts_with("【Office 文档】"));
  EXPECT_EQ(find(sections, "delegation")->origin, "capability.subagent-delegation");
  EXPECT_EQ(find(sections, "skill-learning")->origin, "capability.bundle");
  const auto* ocr = find(sections, "product.guidance.ocr");
  EXPECT_EQ(ocr->origin, "capability.ocr.parameter-scope");
  EXPECT_EQ(ocr->order, 205u);
  EXPECT_EQ(ocr->text, ocr_guidance_text(0, 0));
  EXPECT_TRUE(ocr->text.starts_with("【OCR 能力】图片抽字可用"));
  EXPECT_EQ(find(sections, "web-tools")->text,
            "【网页搜索与读取】\n- `web_search` 使用 Bing。`query` 和 `queries` 中的每个条目使用简短检索词。\n- `web_fetch` "
            "直接读取网页。引用支持检索结论的来源。\n- 当前无法调用 Chat 专属工具。\n");
}

TEST(CapabilityGuidance, ConciseRunKeepsOnlyAlwaysAndDelegationBundles) {
  auto flags = all_areas();
  flags.concise = true;
  EXPECT_EQ(ids_of(capability_sections(builtin(), kAllTools, flags, 0)),
            (std::vector<std::string>{"task-understanding", "automation", "skill-discovery", "skill-learning", "browser",
                                      "delegation"}));
  flags.delegation = false;
  const std::vector<std::string> no_tools;
  EXPECT_EQ(ids_of(capability_sections(builtin(), no_tools, flags, 0)),
            (std::vector<std::string>{"task-understanding", "automation"}));
}

TEST(CapabilityGuidance, OcrVariantFollowsToolAndScope) {
  CapabilityFlags flags;
  flags.office = true;
  struct Case {
    std::vector<std::string> tools;
    OcrScope scope;
    std::uint8_t variant;
  };
  const Case cases[] = {
      {{"ocr"}, {true, true, true}, 0},  {{"ocr"}, {true, true, false}, 1}, {{"ocr"}, {true, false, true}, 2},
      {{"ocr"}, {false, true, true}, 2}, {{}, {true, true, true}, 2},
  };
  for (const auto& c : cases) {
    flags.ocr = c.scope;
    auto sections = capability_sections(builtin(), c.tools, flags, 2);
    const auto* ocr = find(sections, "product.guidance.ocr");
    ASSERT_NE(ocr, nullptr);
    EXPECT_EQ(ocr->text, ocr_guidance_text(c.variant, 2));
  }
  flags.office = false;
  EXPECT_EQ(find(capability_sections(builtin(), kAllTools, flags, 0), "product.guidance.ocr"), nullptr);
}

TEST(CapabilityGuidance, LanguageEditionAndAutomationChooseTheTexts) {
  CapabilityFlags flags;
  auto zh = capability_sections(builtin(), kAllTools, flags, 0);
  EXPECT_EQ(find(zh, "task-understanding")->text,
            std::string(builtin_prompt_text("task-understanding", 0, false)) + "\n" +
                std::string(task_understanding_supplement(0)));
  EXPECT_TRUE(task_understanding_supplement(0).starts_with("按用户指定的方法执行。"));
  EXPECT_EQ(find(zh, "automation")->origin, "capability.automation.unavailable");

  flags.international = true;
  flags.automation_available = true;
  auto en = capability_sections(builtin(), kAllTools, flags, situation_language_index("en-US"));
  EXPECT_EQ(find(en, "task-understanding")->text, builtin_prompt_text("task-understanding", 2, true));
  EXPECT_TRUE(find(en, "task-understanding")->text.starts_with("[Understand the task and choose a route]"));
  EXPECT_EQ(find(en, "automation")->origin, "capability.automation.available");
  EXPECT_TRUE(find(en, "automation")->text.starts_with("[Tolvane scheduled tasks / automation]"));

  auto ko = capability_sections(builtin(), kAllTools, flags, situation_language_index("ko"));
  EXPECT_EQ(find(ko, "task-understanding")->text, builtin_prompt_text("task-understanding", 5, true));
  auto unknown = capability_sections(builtin(), kAllTools, flags, situation_language_index("xx"));
  EXPECT_EQ(find(unknown, "task-understanding")->text, builtin_prompt_text("task-understanding", 0, true));
}

TEST(LocalCalendar, PlacedBeforeTheFirstClosingTagOrAppended) {
  const std::string text = local_calendar_text("2026-03-05 (UTC+08:00)");
  EXPECT_TRUE(text.starts_with("Current local calendar date: 2026-03-05 (UTC+08:00). Anchor relative dates"));
  EXPECT_TRUE(text.ends_with("Honor dates and time zones explicitly requested by the user."));

  struct Case {
    std::string prompt;
    std::string want;
  };
  const Case cases[] = {
      {"a</hadrel_internal_context>b</hadrel_internal_context>",
       "a\n" + text + "\n</hadrel_internal_context>b</hadrel_internal_context>"},
      {"base", "base\n" + text},
      {"", text},
  };
  for (const auto& c : cases) {
    std::string prompt = c.prompt;
    place_local_calendar(prompt, text);
    EXPECT_EQ(prompt, c.want);
  }
  std::string unchanged = "base";
  place_local_calendar(unchanged, local_calendar_text("  "));
  EXPECT_EQ(unchanged, "base");
}

TEST(LocalCalendar, DateCarriesTheLocalOffsetWithAColon) {
  ::setenv("TZ", "Asia/Shanghai", 1);
  ::tzset();
  // 2026-03-04T16:30:00Z is already the 5th in UTC+08:00.
  const auto at = std::chrono::system_clock::time_point(std::chrono::seconds(1772641800));
  EXPECT_EQ(local_calendar_date(at), "2026-03-05 (UTC+08:00)");
}

}  // namespace
}  // namespace hadrel::app::agent_context
