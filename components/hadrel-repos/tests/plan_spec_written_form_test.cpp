#include <gtest/gtest.h>

#include <hadrel_repos/plan_spec_written_form.hpp>

namespace hadrel::repos {
namespace plan_spec_written_form_test {

TEST(PlanSpecWrittenForm, BarePlanKeepsEveryListAndOmitsAbsentKeys) {
  types::PlanSpecV2 plan;
  plan.plan_id = "p1";
  plan.goal = "g";
  EXPECT_EQ(serialize_plan_spec_v2(plan).dump(),
            R"({"schemaVersion":2,"planId":"p1","version":1,"policy":"auto","depth":"direct","goal":"g",)"
            R"("constraints":[],"assumptions":[],"unknowns":[],"steps":[],"risks":[]})");
}

TEST(PlanSpecWrittenForm, FullPlanInFixedKeyOrder) {
  types::PlanSpecV2 plan;
  plan.plan_id = "p1";
  plan.run_id = "r1";
  plan.parent_plan_id = "p0";
  plan.version = 3;
  plan.policy = types::PlanningPolicy::always;
  plan.depth = types::PlanningDepth::deep;
  plan.goal = "ship";
  plan.constraints = {"b", "a"};
  plan.risks = {"r", "r"};
  plan.change_reason = "new facts";
  types::PlanStepV2 step;
  step.id = "s1";
  step.title = "Write";
  step.detail = "d";
  step.depends_on = {"s0"};
  step.expected_effects = {types::EffectClass::local_idempotent, types::EffectClass::local_idempotent};
  step.acceptance = {{"file_exists", "out.md", std::nullopt, true}, {"manual", std::nullopt, "ok", false}};
  step.status = types::PlanStepStatus::in_progress;
  plan.steps = {step};
  EXPECT_EQ(serialize_plan_spec_v2(plan).dump(),
            R"({"schemaVersion":2,"planId":"p1","runId":"r1","parentPlanId":"p0","version":3,"policy":"always",)"
            R"("depth":"deep","goal":"ship","constraints":["b","a"],"assumptions":[],"unknowns":[],)"
            R"("steps":[{"id":"s1","title":"Write","detail":"d","dependsOn":["s0"],"capabilities":[],)"
            R"("expectedEffects":["local_idempotent","local_idempotent"],"outputs":[],)"
            R"("acceptance":[{"kind":"file_exists","target":"out.md","required":true},)"
            R"({"kind":"manual","expected":"ok","required":false}],"status":"inProgress"}],)"
            R"("risks":["r","r"],"changeReason":"new facts"})");
}

TEST(PlanSpecWrittenForm, MemberWritersAppendInCallOrder) {
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  serialize_plan_step_status_member(object, types::PlanStepStatus::blocked);
  serialize_plan_acceptance_member(object, {});
  serialize_plan_acceptance_member(object, {{"k", std::nullopt, std::nullopt, true}});
  serialize_plan_steps_member(object, {});
  EXPECT_EQ(object.dump(), R"({"status":"blocked","acceptance":[{"kind":"k","required":true}],"steps":[]})");
}

TEST(PlanSpecWrittenForm, EnumerationWords) {
  using S = types::PlanStepStatus;
  const std::pair<S, const char*> statuses[] = {{S::pending, "pending"},
                                                {S::in_progress, "inProgress"},
                                                {S::completed, "completed"},
                                                {S::blocked, "blocked"},
                                                {S::skipped, "skipped"}};
  for (const auto& [status, word] : statuses) EXPECT_EQ(plan_step_status_word(status), word);
  EXPECT_EQ(plan_policy_word(types::PlanningPolicy::auto_), "auto");
  EXPECT_EQ(plan_policy_word(types::PlanningPolicy::never), "never");
  EXPECT_EQ(plan_depth_word(types::PlanningDepth::brief), "brief");
}

TEST(PlanSpecWrittenForm, StringListKeepsOrderAndDuplicates) {
  EXPECT_EQ(serialize_string_list({}).dump(), "[]");
  EXPECT_EQ(serialize_string_list({"b", "a", "b"}).dump(), R"(["b","a","b"])");
}

}  // namespace plan_spec_written_form_test
}  // namespace hadrel::repos
