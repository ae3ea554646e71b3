#include <hadrel_lib/agent/loop/model_phases.hpp>

#include <gtest/gtest.h>

#include <hadrel_agent_core/shell/output_budget.hpp>
#include <hadrel_lib/agent/korrin/decision_registry.hpp>
#include <hadrel_lib/agent/loop/planning_settlement.hpp>

#include "../../agent_run/agent_run_fakes.hpp"

namespace hadrel::app::agent_loop {
namespace model_phases_test {

using agent_korrin::TierRoute;

// A decision store holding at most one record.
class FakeDecisions final : public ModelPhaseDecisionSource {
 public:
  std::optional<agent_korrin::DecisionRecord> record;
  std::optional<agent_korrin::DecisionRecord> run_decision() override { return record; }
  void mark_applied() override {
    if (record) record->applied = true;
  }
};

agent_korrin::DecisionRecord decision_of(agent_korrin::TierRoute route, std::string strong, std::string regular,
                                         bool shadow = false) {
  agent_korrin::DecisionRecord record;
  record.route = route;
  record.strong_model = std::move(strong);
  record.regular_model = std::move(regular);
  record.shadow = shadow;
  return record;
}

struct Phase {
  std::string phase;
  std::string detail;
  std::string model;
  bool operator==(const Phase&) const = default;
};

class ModelPhases : public ::testing::Test {
 protected:
  void SetUp() override {
    sink_ = std::make_shared<agent_run::agent_run_fakes::RecordingSink>();
    task_.run.run_id = "r1";
    task_.events = sink_;
    task_.budget_tracker.turns = 1;
    loop_.task = &task_;
    // An automatically routed primary, a fallback of the service and an own provider.
    loop_.candidates = {route("brantle", "text-model"), route("other", "text-model"), route("own", "own-model")};
    loop_.candidates[1].fallback_provider_id = "brantle";
    phases_ = std::make_shared<ModelPhaseState>();
    phases_->tool_output_cap = 1000000;
    decisions_ = std::make_shared<FakeDecisions>();
    phases_->decisions = decisions_;
    phases_->planning = planning_;
    loop_.phases = phases_;
  }
  static agent_core::ModelSelection route(std::string provider, std::string model) {
    agent_core::ModelSelection selection;
    selection.provider_id = provider;
    selection.provider.id = provider;
    selection.model_id = model;
    selection.provider.model_caps = nlohmann::json::array({{{"id", "vision-model"}, {"multimodal", true}}});
    return selection;
  }
  std::vector<std::string> models() const {
    std::vector<std::string> out;
    for (const auto& c : loop_.candidates) out.push_back(c.model_id);
    return out;
  }
  std::vector<Phase> phases() const {
    std::vector<Phase> out;
    for (const auto& e : sink_->of<agent_runtime::RunPhaseEvent>()) {
      out.push_back({e.phase, e.detail.value_or(""), e.auto_resolved_model_id.value_or("")});
    }
    return out;
  }
  void plan(types::PlanningState state) {
    PlanningRecord record;
    record.state = state;
    planning_->replace(record);
  }
  void decide(TierRoute route) { decisions_->record = decision_of(route, "strong-model", "regular-model"); }
  void sample() { apply_model_phases(loop_); }

  std::shared_ptr<agent_run::agent_run_fakes::RecordingSink> sink_;
  agent_run::RegularTaskState task_;
  LoopState loop_;
  std::shared_ptr<ModelPhaseState> phases_;
  std::shared_ptr<FakeDecisions> decisions_;
  std::shared_ptr<SharedPlanningRecord> planning_ = std::make_shared<SharedPlanningRecord>();
};

TEST_F(ModelPhases, ImagesMoveTheRoutedRoutesToTheVisualModelOnce) {
  phases_->visual_model_id = "vision-model";
  phases_->images_present = true;
  phases_->context_windows["vision-model"] = 200000;
  sample();
  EXPECT_EQ(models(), (std::vector<std::string>{"vision-model", "vision-model", "own-model"}));
  EXPECT_EQ(phases(), (std::vector<Phase>{{"auto_visual", "auto_phase=visual;model=vision-model", "vision-model"}}));
  const std::uint64_t budget = agent_core::resolve_tool_output_budget(200000, std::nullopt, std::nullopt,
                                                                      "brantle/vision-model", nullptr);
  EXPECT_EQ(phases_->tool_output_cap, std::min<std::uint64_t>(budget, 90000));
  EXPECT_TRUE(phases_->phase_applied);
  // The visual phase settles the next sample too: the decision is not consulted.
  decide(TierRoute::StrongNow);
  sample();
  EXPECT_EQ(phases().size(), 1u);
  EXPECT_FALSE(decisions_->record->applied);
}

TEST_F(ModelPhases, APrimaryThatReadsImagesStaysWithoutAnEvent) {
  loop_.candidates[0].model_id = "vision-model";
  phases_->visual_model_id = "other-vision";
  task_.pending_images.push_back(tools_core::ToolImageAttachment{});
  sample();
  EXPECT_EQ(loop_.candidates[0].model_id, "vision-model");
  EXPECT_TRUE(phases().empty());
  EXPECT_TRUE(phases_->phase_applied);
}

TEST_F(ModelPhases, TheVisualPhaseNeedsImagesARealModelAndARoutedPrimary) {
  struct Case {
    const char* name;
    bool images;
    const char* visual;
    const char* primary_provider;
    bool execute_active;
  };
  const Case cases[] = {
      {"no images", false, "vision-model", "brantle", false},
      {"automatic visual model", true, "Auto", "brantle", false},
      {"empty visual model", true, "", "brantle", false},
      {"own primary", true, "vision-model", "own", false},
      {"execute phase active", true, "vision-model", "brantle", true},
  };
  for (const auto& c : cases) {
    SetUp();
    phases_->images_present = c.images;
    phases_->visual_model_id = c.visual;
    phases_->execute_phase_active = c.execute_active;
    loop_.candidates[0].provider_id = c.primary_provider;
    loop_.candidates[0].provider.id = c.primary_provider;
    sample();
    EXPECT_EQ(loop_.candidates[0].model_id, "text-model") << c.name;
    EXPECT_TRUE(phases().empty()) << c.name;
    EXPECT_FALSE(phases_->phase_applied) << c.name;
  }
}

TEST_F(ModelPhases, FastNowAndStrongNowMoveOnceAndMarkTheDecisionApplied) {
  struct Case {
    TierRoute route;
    std::string mode;
    std::vector<Phase> events;
    std::string primary;
  };
  const Case cases[] = {
      {TierRoute::FastNow, "agent",
       {{"auto_execute", "decision_phase=fast_now;model=regular-model", "regular-model"}}, "regular-model"},
      {TierRoute::FastNow, "plan", {}, "text-model"},
      {TierRoute::StrongNow, "plan",
       {{"auto_execute", "decision_phase=strong_now;model=strong-model", "strong-model"}}, "strong-model"},
  };
  for (const auto& c : cases) {
    SetUp();
    task_.run.run_mode = c.mode;
    decide(c.route);
    sample();
    EXPECT_EQ(phases(), c.events) << c.mode;
    EXPECT_EQ(loop_.candidates[0].model_id, c.primary) << c.mode;
    EXPECT_EQ(loop_.candidates[2].model_id, "own-model");
    ASSERT_TRUE(decisions_->record);
    EXPECT_TRUE(decisions_->record->applied);
    // An applied decision moves the run back only when the primary has left the model.
    sample();
    EXPECT_EQ(phases().size(), c.events.size());
  }
}

TEST_F(ModelPhases, PlanFirstPlansOnTheStrongModelThenExecutesOnTheRegularOne) {
  decide(TierRoute::PlanFirst);
  sample();
  EXPECT_EQ(loop_.candidates[0].model_id, "strong-model");
  EXPECT_FALSE(phases_->phase_applied);
  task_.budget_tracker.turns = 2;
  sample();  // still assessing: nothing more
  plan(types::PlanningState::ready);
  task_.budget_tracker.turns = 3;
  sample();
  EXPECT_EQ(loop_.candidates[0].model_id, "regular-model");
  EXPECT_TRUE(phases_->phase_applied);
  EXPECT_EQ(phases(), (std::vector<Phase>{
                          {"planning", "decision_phase=plan_first;model=strong-model", "strong-model"},
                          {"auto_execute", "decision_phase=plan_first;model=regular-model", "regular-model"},
                      }));
}

TEST_F(ModelPhases, DecisionsThatDoNotApply) {
  struct Case {
    const char* name;
    agent_korrin::DecisionRecord decision;
    std::uint32_t turns;
  };
  const Case cases[] = {
      {"shadow", decision_of(TierRoute::StrongNow, "strong-model", "regular-model", true), 1},
      {"keep", decision_of(TierRoute::Keep, "strong-model", "regular-model"), 1},
      {"past the first turn, never applied", decision_of(TierRoute::StrongNow, "strong-model", "regular-model"), 2},
      {"no regular model", decision_of(TierRoute::StrongNow, "strong-model", ""), 1},
  };
  for (const auto& c : cases) {
    SetUp();
    decisions_->record = c.decision;
    task_.budget_tracker.turns = c.turns;
    sample();
    EXPECT_EQ(loop_.candidates[0].model_id, "text-model") << c.name;
    EXPECT_TRUE(phases().empty()) << c.name;
    EXPECT_FALSE(phases_->phase_applied) << c.name;
  }
}

TEST_F(ModelPhases, TheExecuteModelTakesOverOnceWhenPlanningSettles) {
  phases_->execute_model_id = " exec-model ";
  sample();
  EXPECT_EQ(loop_.candidates[0].model_id, "text-model");
  for (const auto state : {types::PlanningState::executing, types::PlanningState::ready}) {
    plan(state);
    sample();
  }
  EXPECT_EQ(models(), (std::vector<std::string>{"exec-model", "exec-model", "own-model"}));
  EXPECT_EQ(phases(), (std::vector<Phase>{{"auto_execute", "auto_phase=execute;model=exec-model", "exec-model"}}));
  // Not in plan mode, and not while the execute phase is already active.
  for (const auto& [mode, active] : {std::pair{"plan", false}, std::pair{"agent", true}}) {
    SetUp();
    task_.run.run_mode = mode;
    phases_->execute_phase_active = active;
    phases_->execute_model_id = "exec-model";
    plan(types::PlanningState::skipped);
    sample();
    EXPECT_TRUE(phases().empty()) << mode;
  }
}

TEST_F(ModelPhases, RoutingOffOrNoPhaseStateDoesNothing) {
  phases_->routing_off = true;
  phases_->execute_model_id = "exec-model";
  plan(types::PlanningState::ready);
  decide(TierRoute::StrongNow);
  sample();
  loop_.phases.reset();
  sample();
  tighten_output_cap(loop_);
  EXPECT_EQ(loop_.candidates[0].model_id, "text-model");
  EXPECT_TRUE(phases().empty());
  EXPECT_FALSE(decisions_->record->applied);
}

TEST_F(ModelPhases, RouteModelForPhaseNeedsARoutedRouteAndAnotherModel) {
  EXPECT_FALSE(route_model_for_phase(loop_, *phases_, "text-model"));
  phases_->context_windows["next"] = 50000;
  EXPECT_TRUE(route_model_for_phase(loop_, *phases_, "next"));
  EXPECT_EQ(models(), (std::vector<std::string>{"next", "next", "own-model"}));
  EXPECT_LE(phases_->tool_output_cap, 32000u);
  phases_->tool_output_cap = 70000;
  EXPECT_TRUE(route_model_for_phase(loop_, *phases_, "unknown-window"));
  EXPECT_EQ(phases_->tool_output_cap, 70000u);  // an unknown window leaves the cap
  loop_.candidates = {route("own", "own-model")};
  EXPECT_FALSE(route_model_for_phase(loop_, *phases_, "next"));
  EXPECT_EQ(loop_.candidates[0].model_id, "own-model");
}

TEST_F(ModelPhases, AVisualModelOfUnknownWindowCapsAt64000) {
  phases_->visual_model_id = "vision-model";
  phases_->images_present = true;
  sample();
  EXPECT_EQ(phases_->tool_output_cap, kPhaseCapWithoutWindow);
}

TEST_F(ModelPhases, TheRunsDecisionIsReadFromTheKorrinStore) {
  const std::string run_id = "phases-store-run";
  agent_korrin::KorrinDecisionStore::instance().put(run_id,
                                                    decision_of(TierRoute::StrongNow, "strong-model", "regular-model"));
  task_.run.run_id = run_id;
  phases_->decisions = korrin_phase_decisions(run_id);
  sample();
  EXPECT_EQ(loop_.candidates[0].model_id, "strong-model");
  EXPECT_TRUE(agent_korrin::read_run_decision(run_id)->applied);
  agent_korrin::forget_run_decision(run_id);
}

TEST_F(ModelPhases, TighteningTakesTheSmallestOfWindowBudgetAndCap) {
  tighten_output_cap(loop_);
  EXPECT_EQ(phases_->tool_output_cap, 1000000u);  // unknown window
  phases_->context_windows["text-model"] = 8000;
  tighten_output_cap(loop_);
  const std::uint64_t budget =
      agent_core::resolve_tool_output_budget(8000, std::nullopt, std::nullopt, "brantle/text-model", nullptr);
  EXPECT_EQ(phases_->tool_output_cap, std::min<std::uint64_t>(8000, budget));
}

}  // namespace model_phases_test
}  // namespace hadrel::app::agent_loop
