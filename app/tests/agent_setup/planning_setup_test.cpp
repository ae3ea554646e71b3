#include <hadrel_lib/agent/setup/planning_setup.hpp>
#include <hadrel_repos/agent_runs.hpp>
#include <hadrel_repos/run_plans_repo.hpp>

#include <gtest/gtest.h>

#include "run_setup_fixture.hpp"

namespace hadrel::app::agent_setup {
namespace {

using types::PlanningPolicy;

TEST(PlanningProviders, ContributionsFollowThePolicy) {
  struct Case {
    PlanningPolicy policy;
    std::optional<std::string> heading;
    bool update_plan;
  };
  for (const auto& c : std::vector<Case>{{PlanningPolicy::auto_, "【默认模式的执行与规划】", true},
                                         {PlanningPolicy::always, "【强制规划契约】", true},
                                         {PlanningPolicy::never, std::nullopt, false}}) {
    auto providers = planning_providers(c.policy);
    ASSERT_EQ(providers.size(), 2u);
    EXPECT_EQ(providers[0].name, "planning.product");
    EXPECT_EQ(providers[1].name, "planning.none");
    EXPECT_TRUE(providers[1].sections.empty() && providers[1].tools.empty());
    if (c.heading) {
      ASSERT_EQ(providers[0].sections.size(), 1u);
      EXPECT_EQ(providers[0].sections[0].name, "planning.default-contract");
      EXPECT_TRUE(providers[0].sections[0].text.starts_with(*c.heading));
    } else {
      EXPECT_TRUE(providers[0].sections.empty());
    }
    EXPECT_EQ(providers[0].tools.size(), c.update_plan ? 1u : 0u);
  }
  // The default section: heading and six hyphenated lines; always: four rules.
  auto count_lines = [](const std::string& text) { return std::count(text.begin(), text.end(), '\n'); };
  EXPECT_EQ(count_lines(*planning_section_text(PlanningPolicy::auto_)), 6);
  EXPECT_EQ(count_lines(*planning_section_text(PlanningPolicy::always)), 4);
  EXPECT_NE(planning_section_text(PlanningPolicy::always)->find("\n- 不得跳过规划，也不得使用 `decision=\"direct\"`。"),
            std::string::npos);
  EXPECT_EQ(planning_providers(PlanningPolicy::auto_)[0].tools[0].description,
            "Maintain the run-local structured plan and its durable revision.");
}

TEST(PlanningRegistry, RefusesBrokenProviders) {
  auto provider = [](std::string name, std::vector<PlanningSection> sections, std::vector<PlanningToolContribution> tools) {
    return PlanningProvider{std::move(name), PlanningPolicy::auto_, std::move(sections), std::move(tools)};
  };
  struct Case {
    std::vector<PlanningProvider> providers;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{provider("p", {{"s", "  "}}, {})}, "provider p has an empty prompt section"},
      {{provider("p", {{"s", "x"}}, {}), provider("q", {{"s", "y"}}, {})}, "provider q repeats prompt section s"},
      {{provider("p", {}, {{"update_plan", ""}})}, "provider p has an empty tool description"},
      {{provider("p", {}, {{"t", "d"}, {"t", "d"}})}, "provider p repeats tool t"},
  };
  for (const auto& c : cases) {
    PlanningRegistry registry;
    std::string error;
    for (const auto& p : c.providers) {
      if (auto added = registry.add(p); !added) error = added.error();
    }
    EXPECT_EQ(error, c.error);
  }
}

class PlanningSetupTest : public run_setup_fixture::RunSetupStore {
 protected:
  void SetUp() override {
    RunSetupStore::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(repos::insert_agent_run(conn(), repos::NewAgentRun{.run_id = "r1", .session_id = session_, .mode = "w"},
                                        "{}", 1));
  }
  void store_plan() {
    repos::RunPlanWrite w;
    w.run_id = "r1";
    w.session_id = session_;
    w.spec.plan_id = "p1";
    w.spec.run_id = "r1";
    w.spec.goal = "ship it";
    types::PlanStepV2 step;
    step.id = "s1";
    step.title = "Write";
    w.spec.steps.push_back(step);
    ASSERT_TRUE(repos::upsert_run_plan(conn(), std::move(w), "planning.updated", nlohmann::json::object()));
  }
};

TEST_F(PlanningSetupTest, FreshStateWithoutASnapshot) {
  auto state = set_up_planning(conn(), "r1", session_, PlanningPolicy::never);
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->bundles.empty());
  EXPECT_TRUE(state->tools.empty());
  EXPECT_TRUE(state->notices.empty());
  EXPECT_FALSE(state->plan);
}

TEST_F(PlanningSetupTest, RestoresTheRunsPlan) {
  store_plan();
  auto state = set_up_planning(conn(), "r1", session_, PlanningPolicy::auto_);
  ASSERT_TRUE(state);
  ASSERT_TRUE(state->plan);
  EXPECT_EQ(state->plan->plan_id, "p1");
  EXPECT_EQ(state->tools, (std::vector<std::string>{"update_plan"}));
  EXPECT_TRUE(state->notices.empty());
}

TEST_F(PlanningSetupTest, SnapshotProblemsBecomeNotices) {
  store_plan();
  auto other = set_up_planning(conn(), "r1", "other-session", PlanningPolicy::auto_);
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->plan);
  ASSERT_EQ(other->notices.size(), 1u);
  EXPECT_EQ(other->notices[0],
            (PlanningNotice{"planning.snapshot_invalid",
                            "计划快照会话不匹配：snapshot session=" + session_ + "，当前 session=other-session"}));

  exec("DROP TABLE run_plans");
  auto unreadable = set_up_planning(conn(), "r1", session_, PlanningPolicy::auto_);
  ASSERT_TRUE(unreadable);
  ASSERT_EQ(unreadable->notices.size(), 1u);
  EXPECT_EQ(unreadable->notices[0].code, "planning.snapshot_read_failed");
  EXPECT_FALSE(unreadable->notices[0].message.empty());
}

}  // namespace
}  // namespace hadrel::app::agent_setup
