#include <hadrel_agent_core/context/turn_utils.hpp>

#include <fstream>

#include <gtest/gtest.h>

#include "scratch_dir.hpp"

namespace hadrel::agent_core {
namespace {

TEST(TurnUtils, AgentModeWordsAreExact) {
  EXPECT_EQ(parse_agent_mode_alias("readonly"), 0);
  EXPECT_EQ(parse_agent_mode_alias("restricted"), 0);
  EXPECT_EQ(parse_agent_mode_alias("accept-edits"), 2);
  EXPECT_EQ(parse_agent_mode_alias("auto"), 3);
  EXPECT_EQ(parse_agent_mode_alias("Auto"), 1);
  EXPECT_EQ(parse_agent_mode_alias("explore_readonly"), 4);
  EXPECT_EQ(parse_agent_mode_alias(""), 1);
}

TEST(TurnUtils, OfficeWordsAndSkills) {
  EXPECT_TRUE(is_office_skill_id("office-xlsx"));
  EXPECT_FALSE(is_office_skill_id("office"));
  EXPECT_TRUE(names_deep_research({"x", "deep-research"}));
  EXPECT_FALSE(names_deep_research({"Deep-research"}));
  struct Case {
    const char* text;
    bool office;
  };
  const Case cases[] = {
      {"请看 C:\\Users\\me\\REPORT.DOCX", true},
      {"the docx format", false},
      {"open (a.pdf)", true},
      {"文件“计划.xlsx”已更新", true},
      {"a.pdf。下一步", true},
      {"see file.pdfx", false},
      {"notes.ppt, slides", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(mentions_office_document({c.text}), c.office);
  }
}

TEST(TurnUtils, SalientTermsAreSpecificAndCollectedOnce) {
  std::set<std::string> seen;
  std::vector<std::string> terms;
  collect_salient_term(seen, terms, " my_var ");
  collect_salient_term(seen, terms, "letter");
  collect_salient_term(seen, terms, "Exception");
  collect_salient_term(seen, terms, "abc12");
  collect_salient_term(seen, terms, "averyverylongword");
  collect_salient_term(seen, terms, "my_var");
  EXPECT_EQ(terms, (std::vector<std::string>{"my_var", "averyverylongword"}));
}

TEST(TurnUtils, LocalPathsAndWorkDirectories) {
  EXPECT_FALSE(is_usable_local_path(""));
  EXPECT_FALSE(is_usable_local_path("HTTPS://x"));
  EXPECT_FALSE(is_usable_local_path("relative/dir"));
  EXPECT_TRUE(is_usable_local_path("C:\\work"));
  EXPECT_TRUE(is_usable_local_path("\\\\server\\share"));
  const auto dir = test_support::make_scratch_dir("workdirs");
  { std::ofstream(dir / "file.txt") << "x"; }
  const auto dirs = run_work_directories(dir.string(), (dir / "file.txt").string(), std::string("https://x"));
  EXPECT_EQ(dirs, (std::vector<std::filesystem::path>{dir}));
  std::filesystem::remove_all(dir);
  EXPECT_EQ(session_dir_under("/data", "s1"), std::filesystem::path("/data/sessions/s1"));
}

TEST(TurnUtils, NestedEntriesFirstMatchWins) {
  const std::vector<NamedGroup> groups = {
      {"a", {{"k", 1}, {"k", 2}}},
      {"a", {{"j", 3}}},
  };
  EXPECT_EQ(find_nested_entry(groups, "a", "k"), nlohmann::json(1));
  EXPECT_FALSE(find_nested_entry(groups, "a", "j"));
  EXPECT_FALSE(find_nested_entry(groups, "A", "k"));
}

TEST(TurnUtils, ReplacedTextKeepsImageParts) {
  const auto text = with_replaced_text(llm::LlmContentPart::text("old"), "new");
  EXPECT_EQ(text, llm::LlmContentPart::text("new"));
  const auto image = llm::LlmContentPart::image_url("data:x");
  EXPECT_EQ(with_replaced_text(image, "new"), image);
}

struct FakeMachine : PlanningMachine {
  bool initial = true;
  bool active = true;
  bool is_initial() const override { return initial; }
  bool is_active() const override { return active; }
};

struct FakeProvider : PlanningProvider {
  std::expected<std::unique_ptr<PlanningMachine>, std::string> restore(const nlohmann::json& snapshot) const override {
    if (snapshot.is_null()) return std::unexpected(std::string("bad snapshot"));
    return std::make_unique<FakeMachine>();
  }
};

TEST(TurnUtils, RestorePlanningMachine) {
  PlanningProviderRegistry registry{{"plan", std::make_shared<FakeProvider>()}};
  PlanningSlot disabled;
  EXPECT_EQ(restore_planning_machine(disabled, registry, {{"s", 1}}).error(), "disabled provider cannot restore a machine");
  PlanningSlot stepped;
  stepped.provider = "plan";
  stepped.stepped = true;
  EXPECT_EQ(restore_planning_machine(stepped, registry, {{"s", 1}}).error(), "cannot restore after the first step");
  PlanningSlot missing;
  missing.provider = "other";
  EXPECT_NE(restore_planning_machine(missing, registry, {{"s", 1}}).error().find("other"), std::string::npos);
  PlanningSlot slot;
  slot.provider = "plan";
  EXPECT_EQ(restore_planning_machine(slot, registry, nullptr).error(), "bad snapshot");
  ASSERT_TRUE(restore_planning_machine(slot, registry, {{"s", 1}}));
  EXPECT_TRUE(slot.machine);
  EXPECT_TRUE(slot.active);
}

}  // namespace
}  // namespace hadrel::agent_core
