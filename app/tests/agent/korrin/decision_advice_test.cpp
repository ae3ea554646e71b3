#include <hadrel_lib/agent/korrin/decision_advice.hpp>
#include <hadrel_lib/agent/korrin/decision_pickup.hpp>
#include <hadrel_lib/agent/korrin/decision_questions.hpp>

#include <hadrel_agent_core/model/model_selection.hpp>

#include <gtest/gtest.h>

#include "../../run_event_recorder.hpp"

namespace hadrel::app::agent_korrin {
namespace {

agent_core::ModelSelection route(std::string provider, std::string model) {
  agent_core::ModelSelection s;
  s.provider_id = std::move(provider);
  s.model_id = std::move(model);
  return s;
}

TEST(DecisionAdvice, SwitchingRoutesLowersTheBudgetForTheModelsWindow) {
  const std::map<std::string, std::string> generous = {{"*", "500k"}};
  struct Case {
    std::string name;
    std::optional<std::uint64_t> window;
    std::uint64_t before;
    std::uint64_t after;
  } cases[] = {
      {"100k window", 100000, 200000, 45000},
      {"40k window floors at 32k", 40000, 200000, 32000},
      {"2M window caps at 384k", 2000000, 500000, 384000},
      {"never grows", 2000000, 10000, 10000},
      {"unknown window keeps the budget", std::nullopt, 200000, 200000},
      {"zero window keeps the budget", 0, 200000, 200000},
  };
  for (const auto& c : cases) {
    std::vector<agent_core::ModelSelection> routes = {route("openai", "gpt-a"), route("brantle", "b-auto"),
                                                      route("other", "o-1")};
    RouteBudget budget{c.before, c.before};
    ASSERT_TRUE(switch_route_model(routes, budget, "next", c.window, ToolOutputSettings{{}, {}, &generous})) << c.name;
    EXPECT_EQ(routes[0].model_id, "next") << c.name;
    EXPECT_EQ(routes[1].model_id, "next") << c.name;
    EXPECT_EQ(routes[2].model_id, "o-1") << c.name;
    EXPECT_EQ(budget.budget, c.after) << c.name;
    EXPECT_EQ(budget.copy, c.after) << c.name;
  }
}

TEST(DecisionAdvice, SwitchingToTheCurrentModelChangesNothing) {
  std::vector<agent_core::ModelSelection> routes = {route("brantle", "m"), route("brantle", "x")};
  RouteBudget budget{200000, 200000};
  EXPECT_FALSE(switch_route_model(routes, budget, "m", 100000));
  EXPECT_EQ(routes[1].model_id, "x");
  EXPECT_EQ(budget.budget, 200000u);
  std::vector<agent_core::ModelSelection> none;
  EXPECT_FALSE(switch_route_model(none, budget, "m", 100000));
}

TEST(DecisionAdvice, AnnouncesThePhase) {
  run_event_recorder::RecordingRunEventSink sink;
  announce_decision_phase(sink, "r1", "auto_execute", "fast_now", "small");
  auto events = sink.of_type("run_phase");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["runId"], "r1");
  EXPECT_EQ(events[0]["phase"], "auto_execute");
  EXPECT_EQ(events[0]["detail"], "decision_phase=fast_now;model=small");
  EXPECT_EQ(events[0]["autoResolvedModelId"], "small");
}

TEST(DecisionAdvice, PayloadShape) {
  DecisionRecord record;
  record.route = TierRoute::StrongNow;
  record.model = "k";
  record.usage_known = true;
  record.latency_ms = 12;
  record.input_tokens = 3;
  record.output_tokens = 1;
  record.heads.push_back(DecisionHead{"model", "big", std::numeric_limits<double>::quiet_NaN(), "invalid_probability", {}});
  auto payload = decision_advice_payload(record);
  EXPECT_EQ(payload.dump(),
            R"({"shadow":false,"phase":"StrongNow","metric":"selected_probability","receipt":{"model":"k","usageKnown":true,)"
            R"("latencyMs":12,"inputTokens":3,"outputTokens":1,"heads":[{"kind":"model","choice":"big","probability":null,)"
            R"("reason":"invalid_probability"}]}})");
}

TEST(DecisionAdvice, SuggestionNotesForTheRequest) {
  DecisionRecord record;
  record.suggestions = {korrin_suggestion_text("tool", "update_plan"), korrin_suggestion_text("skill", "pdf")};
  record.suggested_tool = "update_plan";
  const std::vector<std::string> tools = {"read_file", "update_plan"};
  EXPECT_EQ(decision_suggestion_notes(record, "work", tools).size(), 2u);
  // In the plan profile the planning tool is not suggested; the skill still is.
  auto plan = decision_suggestion_notes(record, "plan", tools);
  ASSERT_EQ(plan.size(), 1u);
  EXPECT_TRUE(plan[0].find("技能") != std::string::npos);
  // A tool the run no longer offers is not suggested.
  EXPECT_EQ(decision_suggestion_notes(record, "work", {"read_file"}).size(), 1u);
  record.shadow = true;
  EXPECT_TRUE(decision_suggestion_notes(record, "work", tools).empty());
}

}  // namespace
}  // namespace hadrel::app::agent_korrin
