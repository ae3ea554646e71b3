#include <hadrel_repos/run_hints.hpp>

#include <gtest/gtest.h>

namespace hadrel::repos {
namespace run_hints_test_detail {

constexpr std::string_view kDefaultText =
    R"({"preferredSkills":[],"preferredMcpServers":[],"preferredSuites":[],"preferredSuiteCommands":[],)"
    R"("workflowTemplate":null,"resume":false,"officeShortPath":false,"reportViz":false,"plainTextOk":false})";

RunHints full_hints() {
  RunHints h;
  h.showcase = ShowcaseRunRequest{.reference = {.showcase_id = "s", .version_id = "v", .manifest_sha256 = "m",
                                                .snapshot_sha256 = "n", .variant_id = "x"},
                                  .inputs = {{"q", "text"}}};
  h.requires_vision = false;
  h.preferred_skills = {"b", "a", "b"};
  h.preferred_mcp_servers = {"m"};
  h.preferred_suites = {"s"};
  h.preferred_suite_commands = {RunSuiteCommand{.suite_id = "s", .command_id = "c", .suite_name = "S",
                                                .command_title = "C", .slash = "/c", .prompt = "p"}};
  h.workflow_template = RunWorkflowTemplate{.id = "w", .title = "T", .kind = "k"};
  h.office_short_path = true;
  h.search_budget = 0;
  h.search_mode = SearchMode::news;
  h.search_recency = types::SearchRecency::any;
  h.report_viz = true;
  h.planning_policy = types::PlanningPolicy::never;
  h.planning_depth_hint = types::PlanningDepth::brief;
  h.browser_surface = BrowserSurface::embedded;
  return h;
}

}  // namespace run_hints_test_detail

using run_hints_test_detail::full_hints;
using run_hints_test_detail::kDefaultText;

TEST(RunHintsDocument, EmptyObjectAndEmptyArrayReadAsDefaults) {
  for (std::string_view text : {"{}", "[]", "  {\"later\":[1,{\"x\":null}]} "}) {
    auto hints = parse_run_hints_column(text);
    ASSERT_TRUE(hints) << text;
    EXPECT_EQ(*hints, RunHints{}) << text;
  }
  EXPECT_EQ(run_hints_to_json(RunHints{}), kDefaultText);
}

TEST(RunHintsDocument, WrittenFormReadsBackThroughBothReaders) {
  const RunHints hints = full_hints();
  const std::string text = run_hints_to_json(hints);
  EXPECT_EQ(parse_run_hints_column(text), hints);
  auto strict = run_hints_from_json_value(nlohmann::json::parse(text));
  ASSERT_TRUE(strict) << strict.error().message;
  EXPECT_EQ(*strict, hints);
  // A zero budget and a false vision flag are values, written back as such.
  EXPECT_NE(text.find(R"("requiresVision":false)"), std::string::npos);
  EXPECT_NE(text.find(R"("searchBudget":0)"), std::string::npos);
  // Present optional keys keep their declared places.
  EXPECT_LT(text.find("showcase"), text.find("requiresVision"));
  EXPECT_LT(text.find("officeShortPath"), text.find("searchBudget"));
  EXPECT_LT(text.find("plainTextOk"), text.find("planningPolicy"));
  EXPECT_TRUE(text.ends_with(R"("planningPolicy":"never","planningDepthHint":"brief","browserSurface":"embedded"})"));
}

TEST(RunHintsDocument, ValueForms) {
  struct Case {
    std::string_view text;
    RunHints expected;
  };
  RunHints week;
  week.search_recency = types::SearchRecency::week;
  RunHints budget_max;
  budget_max.search_budget = 4294967295u;
  RunHints positional;
  positional.requires_vision = true;
  positional.preferred_skills = {"x"};
  const Case cases[] = {
      {R"({"searchRecency":{"week":null}})", week},
      {R"({"searchRecency":"week"})", week},
      {R"({"searchBudget":4294967295})", budget_max},
      {R"({"requiresVision":null,"searchBudget":null,"searchMode":null,"showcase":null})", RunHints{}},
      {R"([null,true,["x"]])", positional},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_run_hints_column(c.text), c.expected) << c.text;
}

TEST(RunHintsDocument, StrictReaderReportsTheFirstError) {
  struct Case {
    nlohmann::json value;
    std::string_view message;
  };
  const Case cases[] = {
      {{{"searchMode", "web"}}, "unknown variant `web`, expected `news` or `docs`"},
      {{{"browserSurface", "Chrome"}}, "unknown variant `Chrome`, expected `embedded` or `chrome`"},
      {{{"searchRecency", "year"}}, "unknown variant `year`, expected one of `day`, `week`, `month`, `any`"},
      {{{"resume", nullptr}}, "invalid type: null, expected a boolean"},
      {{{"preferredSkills", nullptr}}, "invalid type: null, expected a sequence"},
      {{{"preferredSkills", {1}}}, "invalid type: integer `1`, expected a string"},
      {{{"searchBudget", 4294967296LL}}, "invalid value: integer `4294967296`, expected u32"},
      {{{"searchBudget", -1}}, "invalid value: integer `-1`, expected u32"},
      {{{"searchBudget", 1.5}}, "invalid type: floating point `1.5`, expected u32"},
      {{{"planningPolicy", {{"auto", nullptr}, {"never", nullptr}}}},
       "invalid value: map, expected map with a single key"},
      {{{"planningDepthHint", {{"deep", 1}}}}, "invalid type: integer `1`, expected unit variant"},
      {{{"planningDepthHint", true}}, "invalid type: boolean `true`, expected string or map"},
      {nlohmann::json::array({nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, false, false, nullptr,
                              nullptr, nullptr, false, false, nullptr, nullptr, nullptr, nullptr}),
       "invalid length 18, expected fewer elements in array"},
      {"hints", R"(invalid type: string "hints", expected struct RunHints)"},
      {42, "invalid type: integer `42`, expected struct RunHints"},
  };
  for (const auto& c : cases) {
    auto read = run_hints_from_json_value(c.value);
    ASSERT_FALSE(read) << c.value.dump();
    EXPECT_EQ(read.error().message, c.message) << c.value.dump();
  }
}

TEST(RunHintsDocument, LenientReaderDropsTheWholeDocument) {
  const std::optional<std::string_view> cases[] = {
      std::nullopt,
      "",
      "null",
      "true",
      "not json",
      R"({"resume":true} trailing)",
      R"({"searchMode":"web","resume":true})",
      R"({"resume":true,"resume":true})",
      R"({"preferredSkills":null})",
      R"({"workflowTemplate":{"id":"w"}})",
      R"({"showcase":{"reference":{"showcaseId":"s"}}})",
      R"({"preferredSuiteCommands":[{"suiteId":"s"}]})",
  };
  for (const auto& text : cases) EXPECT_FALSE(parse_run_hints_column(text)) << text.value_or("<NULL>");
}

TEST(RunHintsDocument, UnknownKeysAreNotWrittenBack) {
  auto hints = parse_run_hints_column(R"({"future":{"a":1,"a":2},"resume":true})");
  ASSERT_TRUE(hints);
  EXPECT_TRUE(hints->resume);
  EXPECT_EQ(run_hints_to_json(*hints).find("future"), std::string::npos);
}

}  // namespace hadrel::repos
