#include <hadrel_lib/agent/korrin/decision_candidates.hpp>
#include <hadrel_lib/agent/korrin/decision_evaluation.hpp>
#include <hadrel_lib/agent/korrin/decision_questions.hpp>

#include <hadrel_device/model_profiles.hpp>
#include <hadrel_repos/message_record.hpp>

#include <gtest/gtest.h>

namespace hadrel::app::agent_korrin {
namespace {

llm::LlmToolDef tool(std::string name, std::string description = "") {
  return llm::LlmToolDef{"function", std::move(name), std::move(description), {}, {}};
}

TEST(DecisionCandidates, PinnedNamesFirstThenRankedWithoutRepeats) {
  const std::vector<llm::LlmToolDef> tools = {tool("write_file", "write a file"), tool("pdf_convert", "convert pdf files"),
                                              tool("run_command", "run a shell command"), tool("weather", "forecast")};
  auto names = select_decision_candidates("convert the pdf file", tools);
  EXPECT_EQ(names, (std::vector<std::string>{"write_file", "run_command", "pdf_convert"}));
}

TEST(DecisionCandidates, AtMostTwentyFour) {
  std::vector<llm::LlmToolDef> tools;
  for (int i = 0; i < 40; ++i) tools.push_back(tool("report_tool_" + std::to_string(i), "report"));
  tools.push_back(tool("read_file", "read"));
  auto names = select_decision_candidates("report", tools);
  ASSERT_EQ(names.size(), kMaxCandidateTools);
  EXPECT_EQ(names.front(), "read_file");
}

TEST(DecisionCandidates, LatestTaskTextSkipsInternalAndBlankMessages) {
  auto message = [](std::string role, std::string content, std::optional<std::string> source) {
    repos::MessageRecord m;
    m.role = std::move(role);
    m.content = std::move(content);
    m.source = std::move(source);
    return m;
  };
  std::vector<repos::MessageRecord> messages = {message("user", " first task ", "local"),
                                                message("assistant", "done", std::nullopt),
                                                message("user", "   ", "local"),
                                                message("user", "keep going", "goal_continuation")};
  EXPECT_EQ(latest_task_text(messages), "first task");
  EXPECT_FALSE(latest_task_text({}).has_value());
}

TEST(DecisionCandidates, TierPair) {
  device::ModelProfiles profiles;
  profiles.profiles = {{"fast-1", "fast", false, false, {}, 5, ""}, {"big-1", "premium", false, true, {}, 9, ""}};
  struct Case {
    std::string name;
    TierInputs in;
    TierPair expected;
  } cases[] = {
      {"nothing configured", {" big ", std::nullopt, std::nullopt, false, &profiles, {"fast-1"}}, {"big", "big", false}},
      {"same tier equal to the run model", {"big", "big", "alt", false, nullptr, {}}, {"big", "big", true}},
      {"plan mode", {"big", std::nullopt, "alt", true, nullptr, {}}, {"big", "big", false}},
      {"usable alternative", {"big", std::nullopt, " alt ", false, nullptr, {}}, {"big", "alt", false}},
      {"alternative equal to the run model, profile pick listed", {"big", std::nullopt, "big", false, &profiles, {"fast-1", "big"}},
       {"big", "fast-1", false}},
      {"profile pick not in the gateway list", {"big", std::nullopt, "", false, &profiles, {"other"}}, {"big", "big", false}},
      {"no gateway list", {"big", std::nullopt, "", false, &profiles, {}}, {"big", "big", false}},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_tier_models(c.in), c.expected) << c.name;
}

TEST(DecisionCandidates, CapabilitiesAllowedPerProfile) {
  EXPECT_FALSE(core_capability_allowed("default", "task"));
  EXPECT_FALSE(core_capability_allowed("plan", "update_todos"));
  EXPECT_FALSE(core_capability_allowed("plan", "update_plan"));
  EXPECT_TRUE(core_capability_allowed("plan", "present_plan"));
  EXPECT_FALSE(core_capability_allowed("default", "present_plan"));
  EXPECT_TRUE(core_capability_allowed("default", "update_plan"));

  const std::set<std::string> run_tools = {"mcp__fs__read", "pdf_convert"};
  EXPECT_EQ(first_usable_capability({"update_plan", "read_file"}, "plan", run_tools), "read_file");
  EXPECT_EQ(first_usable_capability({"update_plan", "read_file"}, "default", run_tools), "update_plan");
  EXPECT_EQ(first_usable_capability({"mcp__fs__read", "pdf_convert"}, "default", run_tools), "pdf_convert");
  EXPECT_FALSE(first_usable_capability({"mcp__fs__read", "absent"}, "default", run_tools).has_value());
}

TEST(DecisionQuestions, ModelQuestionOnlyForTwoTiers) {
  QuestionInputs in;
  in.tiers = {"big", "big", false};
  in.candidate_tools = {"read_file"};
  auto questions = build_decision_questions(in);
  ASSERT_EQ(questions.size(), 1u);
  EXPECT_EQ(questions[0].name, "tool");
  EXPECT_EQ(questions[0].choices[0].description, "read_file");  // no definition: its name
  EXPECT_EQ(questions[0].instructions, "Pick the most useful next listed capability even if later steps need others.");

  in.tiers = {"big", "small", false};
  questions = build_decision_questions(in);
  ASSERT_EQ(questions.size(), 2u);
  EXPECT_EQ(questions[0].name, "model");
  std::vector<std::string> ids;
  for (const auto& c : questions[0].choices) ids.push_back(c.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"r0", "r1", "none"}));
  for (const auto& c : questions[0].choices) EXPECT_EQ(c.description.find("big"), std::string::npos);

  in.suppress_tier = true;
  EXPECT_EQ(build_decision_questions(in).size(), 1u);
}

TEST(DecisionQuestions, SkillChoicesAreCleanedAndCapped) {
  QuestionInputs in;
  in.skills = {{"", "empty"}, {"none", "reserved"}, {"pdf", std::string(600, 'd')}, {"pdf", "again"}};
  for (int i = 0; i < 10; ++i) in.skills.push_back({"s" + std::to_string(i), "skill"});
  auto questions = build_decision_questions(in);
  ASSERT_EQ(questions.size(), 1u);
  EXPECT_EQ(questions[0].name, "skill");
  ASSERT_EQ(questions[0].choices.size(), kMaxSkillChoices);
  EXPECT_EQ(questions[0].choices[0].id, "pdf");
  EXPECT_EQ(questions[0].choices[0].description.size(), 480u);
}

TEST(DecisionQuestions, ShrinkingRemovesTheLongestQuestionsLastChoices) {
  KorrinRequest request;
  request.state = decision_state("task");
  std::vector<KorrinChoice> tools;
  std::string wide_description;
  for (int i = 0; i < 240; ++i) wide_description += "任";
  for (int i = 0; i < 24; ++i) tools.push_back({"t" + std::to_string(i), wide_description});
  request.questions.push_back(korrin_build_question("tool", tools));
  request.questions.push_back(korrin_build_question("skill", {{"s", "short"}}));
  ASSERT_FALSE(korrin_request_within_budget(request));
  ASSERT_TRUE(shrink_to_budget(request));
  EXPECT_TRUE(korrin_request_within_budget(request));
  EXPECT_LT(request.questions[0].choices.size(), 24u);
  EXPECT_EQ(request.questions[0].choices.front().id, "t0");
  EXPECT_EQ(request.questions[1].choices.size(), 1u);

  KorrinRequest only_model;
  std::string wide;
  for (int i = 0; i < 2000; ++i) wide += "任";
  only_model.state = decision_state(wide);
  only_model.questions.push_back(korrin_build_question("model", {{"r0", "a"}, {"r1", "b"}}));
  EXPECT_FALSE(shrink_to_budget(only_model));
}

TEST(DecisionQuestions, SuggestionTexts) {
  EXPECT_EQ(korrin_suggestion_text("tool", "read_file"),
            "【决策建议】可优先考虑工具 `read_file`。这是任务启动建议；相应步骤已完成时忽略，不要重复调用。其余工具仍可用，"
            "由你决定是否调用。");
  EXPECT_TRUE(korrin_suggestion_text("skill", "pdf").starts_with("【决策建议】可优先考虑技能 `pdf`"));
  EXPECT_TRUE(korrin_suggestion_text("model", "r1").starts_with("【决策建议】本轮模型档：`r1`"));
}

struct Judged {
  std::string reason;
  TierRoute route;
  std::size_t suggestions;
};

Judged judge_one(std::string question, std::optional<std::string> choice, std::optional<double> p) {
  DecisionRecord record;
  record.strong_model = "big";
  record.regular_model = "small";
  std::vector<KorrinQuestion> questions;
  if (question == "model") {
    questions.push_back(korrin_build_question("model", {{"r0", ""}, {"r1", ""}, {"none", ""}}));
  } else {
    questions.push_back(korrin_build_question(question, {{"read_file", ""}, {"write_file", ""}}));
  }
  KorrinSelection reply;
  if (choice) {
    KorrinAnswer answer;
    answer.choice = choice;
    answer.probability = p;
    reply.answers[question] = answer;
  }
  evaluate_decision(record, questions, CallEnd::answered, &reply);
  return Judged{record.heads.at(0).reason, record.route, record.suggestions.size()};
}

TEST(DecisionEvaluation, ThresholdsAndOutcomeCodes) {
  struct Case {
    std::string question;
    std::optional<std::string> choice;
    std::optional<double> p;
    std::string reason;
    TierRoute route;
    std::size_t suggestions;
  } cases[] = {
      {"model", "r1", 0.85, "suggested", TierRoute::FastNow, 0},
      {"model", "r1", 0.849, "low_probability", TierRoute::Keep, 0},
      {"model", "r0", 0.65, "suggested", TierRoute::StrongNow, 0},
      {"model", "r0", 0.6, "low_probability", TierRoute::Keep, 0},
      {"model", "none", 0.99, "abstain", TierRoute::Keep, 0},
      {"model", "r2", 0.99, "unknown_choice", TierRoute::Keep, 0},
      {"tool", "read_file", 0.55, "suggested", TierRoute::Keep, 1},
      {"tool", "read_file", 0.549, "low_probability", TierRoute::Keep, 0},
      {"tool", "read_file", 1.2, "invalid_probability", TierRoute::Keep, 0},
      {"tool", "read_file", -0.1, "invalid_probability", TierRoute::Keep, 0},
      {"tool", "read_file", std::nullopt, "invalid_probability", TierRoute::Keep, 0},
      {"tool", "delete_all", 0.9, "unknown_choice", TierRoute::Keep, 0},
      {"tool", std::nullopt, std::nullopt, "missing_or_invalid_head", TierRoute::Keep, 0},
      {"skill", "read_file", 0.7, "suggested", TierRoute::Keep, 1},
  };
  for (const auto& c : cases) {
    const Judged j = judge_one(c.question, c.choice, c.p);
    const std::string name = c.question + "/" + c.choice.value_or("-") + "/" + std::to_string(c.p.value_or(-9));
    EXPECT_EQ(j.reason, c.reason) << name;
    EXPECT_EQ(j.route, c.route) << name;
    EXPECT_EQ(j.suggestions, c.suggestions) << name;
  }
}

TEST(DecisionEvaluation, FailedAndTimedOutCallsMarkEveryQuestion) {
  const std::vector<KorrinQuestion> questions = {korrin_build_question("model", {}), korrin_build_question("tool", {})};
  for (auto [end, reason] : {std::pair{CallEnd::failed, "decision_error"}, std::pair{CallEnd::timed_out, "decision_timeout"}}) {
    DecisionRecord record;
    evaluate_decision(record, questions, end, nullptr);
    ASSERT_EQ(record.heads.size(), 2u);
    for (const auto& head : record.heads) EXPECT_EQ(head.reason, reason);
    EXPECT_EQ(record.route, TierRoute::Keep);
  }
}

TEST(DecisionEvaluation, TierHeadNamesTheModelAndItsProbabilities) {
  DecisionRecord record;
  record.strong_model = "big";
  record.regular_model = "small";
  KorrinSelection reply;
  reply.answers["model"] = KorrinAnswer{"select", "r1", 0.9, {{"r1", 0.9}, {"r0", 0.05}, {"x", 0.05}}, {}, {}};
  evaluate_decision(record, {korrin_build_question("model", {{"r0", ""}, {"r1", ""}, {"none", ""}})},
                    CallEnd::answered, &reply);
  ASSERT_EQ(record.heads.size(), 1u);
  EXPECT_EQ(record.heads[0].choice, "small");
  EXPECT_EQ(record.heads[0].probabilities, (std::map<std::string, double>{{"big", 0.05}, {"small", 0.9}, {"x", 0.05}}));
}

TEST(DecisionEvaluation, ChoiceProbabilitiesSortedWithLastDuplicateWinning) {
  auto map = collect_choice_probabilities({{"r1", 0.7}, {"r0", 0.2}, {"x", 0.1}, {"x", 0.3}}, "strong-m", "fast-m");
  std::vector<std::pair<std::string, double>> items(map.begin(), map.end());
  EXPECT_EQ(items, (std::vector<std::pair<std::string, double>>{{"fast-m", 0.7}, {"strong-m", 0.2}, {"x", 0.3}}));
  EXPECT_TRUE(collect_choice_probabilities({}, "a", "b").empty());
}

}  // namespace
}  // namespace hadrel::app::agent_korrin
