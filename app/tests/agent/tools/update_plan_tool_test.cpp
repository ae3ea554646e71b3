#include <hadrel_lib/agent/tools/update_plan_tool.hpp>

#include <mutex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <hadrel_repos/agent_runs.hpp>
#include <hadrel_repos/run_plans_repo.hpp>
#include <hadrel_repos/session_side_records.hpp>
#include <hadrel_repos/todo_item.hpp>
#include <hadrel_tools_core/types/agent_tool.hpp>

#include "../../agent_setup/run_setup_fixture.hpp"

namespace hadrel::app::agent_tools {
namespace {

using nlohmann::json;
using types::PlanningDepth;
using types::PlanningPolicy;
using types::PlanningState;
using types::PlanStepStatus;

types::PlanStepV2 step(std::string id, std::string title, PlanStepStatus status = PlanStepStatus::pending) {
  types::PlanStepV2 s;
  s.id = std::move(id);
  s.title = std::move(title);
  s.status = status;
  return s;
}

types::PlanSpecV2 plan_of(std::vector<types::PlanStepV2> steps, PlanningDepth depth = PlanningDepth::brief) {
  types::PlanSpecV2 p;
  p.plan_id = "plan-1";
  p.run_id = "r1";
  p.goal = "goal";
  p.depth = depth;
  p.steps = std::move(steps);
  return p;
}

TEST(UpdatePlanSteps, NormalisationAcceptsLooseShapes) {
  struct Case {
    std::string what;
    json raw;
    std::expected<std::vector<json>, std::string> want;
  };
  const json wrapper = {{"planId", "p"}, {"steps", {{{"title", "a"}}}}};
  const std::vector<Case> cases = {
      {"null", nullptr, std::vector<json>{}},
      {"plain text", "核对输入", std::vector<json>{{{"title", "核对输入"}}}},
      {"JSON text", R"([{"title":"a"},{"title":"b","status":"done"}])",
       std::vector<json>{{{"title", "a"}}, {{"title", "b"}, {"status", "completed"}}}},
      {"unknown status word dropped", json::array({{{"title", "a"}, {"status", "later"}}}),
       std::vector<json>{{{"title", "a"}}}},
      {"one object", {{"title", "a"}, {"status", " doing "}}, std::vector<json>{{{"title", "a"}, {"status", "inProgress"}}}},
      {"two nested wrappers pass", {{"planId", "p"}, {"steps", json::array({wrapper})}}, std::vector<json>{{{"title", "a"}}}},
      {"three nested wrappers fail",
       {{"goal", "g"}, {"steps", json::array({{{"planId", "p"}, {"steps", json::array({wrapper})}}})}},
       std::unexpected(std::string("嵌套过深"))},
      {"a number", 3, std::unexpected(std::string("必须是步骤数组"))},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_plan_steps(c.raw), c.want) << c.what;
}

TEST(UpdatePlanSteps, MergeKeepsIdsAndNeverDropsSteps) {
  // Without an active plan: blank and repeated ids get s<n>.
  auto fresh = merge_plan_steps({step("", "a"), step("x", "b"), step("x", "c")}, std::nullopt);
  EXPECT_EQ(fresh[0].id, "s1");
  EXPECT_EQ(fresh[1].id, "x");
  EXPECT_EQ(fresh[2].id, "s3");

  const auto active = plan_of({step("s1", "read", PlanStepStatus::completed), step("s2", "write", PlanStepStatus::in_progress),
                               step("s3", "check")});
  // Matched by id and by title; a completed step stays completed; an in-progress one keeps going unless finished.
  auto merged = merge_plan_steps({step("s1", "", PlanStepStatus::pending), step("", "write", PlanStepStatus::pending)}, active);
  ASSERT_EQ(merged.size(), 3u);
  EXPECT_EQ(merged[0].title, "read");
  EXPECT_EQ(merged[0].status, PlanStepStatus::completed);
  EXPECT_EQ(merged[1].id, "s2");
  EXPECT_EQ(merged[1].status, PlanStepStatus::in_progress);
  EXPECT_EQ(merged[2].id, "s3");  // carried over unchanged
  EXPECT_EQ(merged[2].status, PlanStepStatus::pending);

  // A wholesale replacement keeps the finished steps and skips the others.
  auto replaced = merge_plan_steps({step("", "new")}, active);
  ASSERT_EQ(replaced.size(), 4u);
  EXPECT_EQ(replaced[0].id, "s4");
  EXPECT_EQ(replaced[1].status, PlanStepStatus::completed);
  EXPECT_EQ(replaced[2].status, PlanStepStatus::skipped);
  EXPECT_EQ(replaced[3].status, PlanStepStatus::skipped);
}

TEST(UpdatePlanSteps, EffectiveDecision) {
  const std::vector<types::PlanStepV2> two = {step("s1", "a"), step("s2", "b")};
  EXPECT_EQ(effective_decision(PlanningDepth::direct, two, PlanningPolicy::auto_), PlanningDepth::brief);
  EXPECT_EQ(effective_decision(PlanningDepth::direct, {}, PlanningPolicy::auto_), PlanningDepth::direct);
  EXPECT_EQ(effective_decision(PlanningDepth::direct, {}, PlanningPolicy::always),
            std::unexpected(std::string("Always 策略不能使用 decision=direct")));
  EXPECT_EQ(effective_decision(PlanningDepth::deep, two, PlanningPolicy::auto_), PlanningDepth::brief);
  auto checked = two;
  for (auto& s : checked) s.acceptance.push_back(types::PlanAcceptanceV2{"file", std::nullopt, std::nullopt, true});
  EXPECT_EQ(effective_decision(PlanningDepth::deep, checked, PlanningPolicy::auto_), PlanningDepth::deep);
}

TEST(UpdatePlanSteps, TransitionsAndTheirErrors) {
  tools_core::RunPlanningState state;
  types::PlanSpecV2 plan = plan_of({step("s1", "a")});
  ASSERT_TRUE(submit_plan(state, plan));
  EXPECT_EQ(state.stage, PlanningState::ready);
  EXPECT_EQ(submit_plan(state, plan), std::unexpected(std::string("planning action submit_plan is invalid from ready")));
  ASSERT_TRUE(start_execution(state));
  EXPECT_EQ(request_replan(state, "  "), std::unexpected(std::string("invalid plan: replanning requires a reason")));
  ASSERT_TRUE(request_replan(state, "checklist_update"));
  EXPECT_EQ(state.stage, PlanningState::replanning);
  EXPECT_EQ(submit_plan(state, plan),
            std::unexpected(std::string("plan version must increase monotonically (current=1, submitted=1)")));
  plan.version = 2;
  EXPECT_EQ(submit_plan(state, plan), std::unexpected(std::string("invalid plan: a revised plan requires changeReason")));
  plan.plan_id = "other";
  EXPECT_EQ(submit_plan(state, plan), std::unexpected(std::string("invalid plan: a revision must retain the active planId")));

  tools_core::RunPlanningState always;
  always.policy = PlanningPolicy::always;
  auto direct = plan_of({}, PlanningDepth::direct);
  direct.policy = PlanningPolicy::always;
  EXPECT_EQ(submit_plan(always, direct),
            std::unexpected(std::string("invalid plan: the always policy requires brief or deep planning")));
  EXPECT_EQ(submit_plan(always, plan_of({step("s1", "a")})),
            std::unexpected(std::string("invalid plan: plan policy auto does not match runtime policy always")));
  EXPECT_EQ(restore_active_plan(PlanningPolicy::never, plan, PlanningState::executing, std::nullopt),
            std::unexpected(std::string("invalid plan: the never policy cannot restore an active plan")));
  auto restored = restore_active_plan(PlanningPolicy::auto_, plan_of({step("s1", "a")}), PlanningState::executing, "r");
  ASSERT_TRUE(restored);
  EXPECT_EQ(restored->stage, PlanningState::executing);
  EXPECT_EQ(restored->last_replan_reason, "r");
}

TEST(UpdatePlanSteps, TodoUpdateKeepsCompletedAndOneInProgress) {
  const std::vector<repos::TodoItem> previous = {{"s1", "a", "completed", std::nullopt, std::nullopt}};
  const auto items = normalize_todo_update(previous, {{"s1", "a", "pending", std::nullopt, std::nullopt},
                                                      {"s2", "b", "in_progress", std::nullopt, std::nullopt},
                                                      {"s3", "c", "in_progress", std::nullopt, std::nullopt}});
  EXPECT_EQ(items[0].status, "completed");
  EXPECT_EQ(items[1].status, "in_progress");
  EXPECT_EQ(items[2].status, "pending");
}

// The run's planning state held in memory, as the run's record holds it.
class HeldPlanning final : public tools_core::RunPlanningPort {
 public:
  tools_core::RunPlanningState read_planning() const override {
    std::lock_guard lock(mutex_);
    return state_;
  }
  void replace_planning(tools_core::RunPlanningState state) override {
    std::lock_guard lock(mutex_);
    state_ = std::move(state);
  }

 private:
  mutable std::mutex mutex_;
  tools_core::RunPlanningState state_;
};

class UpdatePlanToolTest : public run_setup_fixture::RunSetupStore {
 protected:
  void SetUp() override {
    RunSetupStore::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(repos::insert_agent_run(conn(), repos::NewAgentRun{.run_id = "r1", .session_id = session_, .mode = "w"},
                                        "{}", 1));
    context_.run_id = "r1";
    context_.session_id = session_;
    context_.main_db_path = path_;
    context_.goal = "ship the report";
    context_.events = sink_;
    context_.planning = planning_;
    auto row = repos::get_agent_run(conn(), "r1");
    ASSERT_TRUE(row && *row);
    context_.run_generation = static_cast<std::uint64_t>((*row)->generation);
  }
  tools_core::ToolOutput call(json arguments) {
    return runtime_->block_on(tool_->execute(std::move(arguments), context_));
  }

  tools_core::ToolHandle tool_ = make_update_plan_tool();
  std::shared_ptr<HeldPlanning> planning_ = std::make_shared<HeldPlanning>();
  tools_core::ToolContext context_;
};

TEST_F(UpdatePlanToolTest, DirectDecisionRegistersAnEmptyPlan) {
  const auto out = call({{"decision", "direct"}});
  ASSERT_FALSE(out.is_error) << out.text;
  const json answer = json::parse(out.text);
  EXPECT_EQ(answer["message"], "已登记单步执行决策");
  EXPECT_EQ(answer["currentPlan"]["steps"], json::array());
  EXPECT_EQ(answer["currentPlan"]["version"], 1);
  EXPECT_TRUE(answer["currentPlan"]["planId"].get<std::string>().starts_with("plan-"));
  EXPECT_EQ(answer["next"], "继续执行；有实质进展时再调用 update_plan 更新步骤状态。不要在正文复述步骤全文。");
  const auto state = planning_->read_planning();
  EXPECT_EQ(state.stage, PlanningState::executing);
  ASSERT_TRUE(state.active_plan);
  EXPECT_EQ(state.active_plan->goal, "ship the report");
  const auto updated = sink_->of_type("planning_updated");
  ASSERT_EQ(updated.size(), 1u);
  EXPECT_EQ(updated[0].json["decision"], "direct");
}

TEST_F(UpdatePlanToolTest, StepsAreStoredMirroredAndProgressIsAnUpdate) {
  auto first = call({{"steps", "核对输入"}});
  ASSERT_FALSE(first.is_error) << first.text;
  EXPECT_EQ(json::parse(first.text)["currentPlan"]["steps"],
            json::parse(R"([{"id":"s1","status":"pending","title":"核对输入"}])"));
  EXPECT_EQ(json::parse(first.text)["message"], "计划与进度已更新");
  auto stored = repos::get_run_plan(conn(), "r1");
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->version, 1u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM run_events WHERE run_id = 'r1' AND event_type = 'planning.updated'"), 1);
  auto todos = repos::get_session_todos(conn(), session_);
  ASSERT_TRUE(todos);
  ASSERT_EQ(todos->size(), 1u);
  EXPECT_EQ((*todos)[0].status, "pending");

  // The same plan again changes nothing.
  auto same = call({{"steps", json::array({{{"id", "s1"}, {"title", "核对输入"}, {"status", "pending"}}})}});
  EXPECT_EQ(json::parse(same.text)["message"], "计划已是最新，无需重复提交");

  // A new status is a progress update at the next version.
  auto progress = call({{"steps", json::array({{{"id", "s1"}, {"status", "completed"}}})}});
  ASSERT_FALSE(progress.is_error) << progress.text;
  EXPECT_EQ(json::parse(progress.text)["currentPlan"]["version"], 2);
  const auto state = planning_->read_planning();
  ASSERT_TRUE(state.active_plan);
  EXPECT_EQ(state.active_plan->change_reason, "progress_update");
  todos = repos::get_session_todos(conn(), session_);
  ASSERT_TRUE(todos && todos->size() == 1u);
  EXPECT_EQ((*todos)[0].status, "completed");
  EXPECT_EQ(sink_->of_type("todo_update").size(), 2u);
}

TEST_F(UpdatePlanToolTest, RefusalsChangeNothing) {
  struct Case {
    std::string what;
    json args;
    std::string text;
    bool schema;
  };
  const std::vector<Case> cases = {
      {"nothing to plan", json::object(),
       "请提供非空 steps 或 plan，每项含 title（或 step）及 status，例如 {\"steps\":[{\"title\":\"核对输入\",\"status\":"
       "\"pending\"}]}；单步直接执行可显式使用 decision=direct。",
       true},
      {"brief without steps", {{"decision", "brief"}},
       "brief/deep 计划至少需要一个 steps（或 plan）条目，例如 {\"steps\":[{\"title\":\"核对输入\",\"status\":\"pending\"}]}"
       "；仅 goal/assumptions/unknowns 不构成步骤。关键信息不清楚时先向用户澄清，再提交真实步骤。",
       true},
      {"steps not a list", {{"steps", 5}}, "steps 参数无效：必须是步骤数组", true},
      {"a step without a title", {{"steps", json::array({{{"status", "pending"}}})}}, "每个步骤需要 title（或 step）", false},
  };
  for (const auto& c : cases) {
    const auto out = call(c.args);
    EXPECT_TRUE(out.is_error) << c.what;
    EXPECT_EQ(out.text, c.text) << c.what;
    EXPECT_EQ(out.error_class == tools_core::ToolErrorClass::schema, c.schema) << c.what;
  }
  EXPECT_FALSE(planning_->read_planning().active_plan);
  EXPECT_TRUE(sink_->of_type("planning_updated").empty());
}

}  // namespace
}  // namespace hadrel::app::agent_tools
