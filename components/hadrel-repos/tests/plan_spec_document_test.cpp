#include <hadrel_repos/plan_spec_document.hpp>

#include <gtest/gtest.h>

namespace hadrel::repos {
namespace plan_spec_document_test_detail {

types::PlanSpecV2 read_ok(std::string_view text) {
  auto plan = plan_spec_from_json(text);
  EXPECT_TRUE(plan) << text << ": " << (plan ? "" : plan.error().message);
  return plan ? *plan : types::PlanSpecV2{};
}

std::string validation_of(const types::PlanSpecV2& plan) {
  auto valid = types::validate_plan_spec(plan);
  return valid ? "(valid)" : valid.error();
}

}  // namespace plan_spec_document_test_detail

using plan_spec_document_test_detail::read_ok;
using plan_spec_document_test_detail::validation_of;

TEST(PlanSpecDocument, EmptyObjectReadsAsDefaults) {
  const auto plan = read_ok("{}");
  EXPECT_EQ(plan, types::PlanSpecV2{});
  EXPECT_EQ(plan.schema_version, 2u);
  EXPECT_EQ(plan.version, 1u);
  EXPECT_EQ(plan.policy, types::PlanningPolicy::auto_);
  EXPECT_EQ(plan.depth, types::PlanningDepth::direct);
  EXPECT_EQ(validation_of(plan), "planId is required");
  EXPECT_EQ(plan_spec_to_json(plan),
            R"({"schemaVersion":2,"planId":"","version":1,"policy":"auto","depth":"direct","goal":"",)"
            R"("constraints":[],"assumptions":[],"unknowns":[],"steps":[],"risks":[]})");
}

TEST(PlanSpecDocument, CanonicalFormIsStableAndReadsBack) {
  types::PlanSpecV2 plan;
  plan.plan_id = "p1";
  plan.run_id = "r1";
  plan.parent_plan_id = "p0";
  plan.version = 3;
  plan.policy = types::PlanningPolicy::always;
  plan.depth = types::PlanningDepth::deep;
  plan.goal = "Ship";
  plan.constraints = {"c"};
  plan.risks = {"r", "r"};
  plan.change_reason = "more detail";
  types::PlanStepV2 step;
  step.id = "s1";
  step.title = "Draft";
  step.detail = "d";
  step.capabilities = {"files"};
  step.expected_effects = {types::EffectClass::pure_read, types::EffectClass::irreversible};
  step.outputs = {"out.md"};
  step.acceptance = {{.kind = "file", .target = "out.md", .expected = {}, .required = false},
                     {.kind = "review", .target = {}, .expected = "ok", .required = true}};
  step.status = types::PlanStepStatus::in_progress;
  plan.steps = {step};

  const std::string text = plan_spec_to_json(plan);
  EXPECT_EQ(text,
            R"({"schemaVersion":2,"planId":"p1","runId":"r1","parentPlanId":"p0","version":3,"policy":"always",)"
            R"("depth":"deep","goal":"Ship","constraints":["c"],"assumptions":[],"unknowns":[],)"
            R"("steps":[{"id":"s1","title":"Draft","detail":"d","dependsOn":[],"capabilities":["files"],)"
            R"("expectedEffects":["pure_read","irreversible"],"outputs":["out.md"],)"
            R"("acceptance":[{"kind":"file","target":"out.md","required":false},)"
            R"({"kind":"review","expected":"ok","required":true}],"status":"inProgress"}],)"
            R"("risks":["r","r"],"changeReason":"more detail"})");
  EXPECT_EQ(plan_spec_to_json(plan), text);
  EXPECT_EQ(read_ok(text), plan);
  EXPECT_EQ(validation_of(read_ok(text)), "(valid)");

  plan.run_id.reset();
  EXPECT_EQ(plan_spec_to_json(plan).find("runId"), std::string::npos);
}

TEST(PlanSpecDocument, StepsReadThroughTheOlderForm) {
  const auto plan = read_ok(
      R"({"steps":[{"step":"2","title":"Second"},{"step":"Write the report"},{"id":"  b  ","title":"B"},)"
      R"({"id":"c","title":"  ","step":"s7"},{"id":"d","title":"D","status":"in_progress"},)"
      R"({"id":"e","title":"E","acceptance":[{"kind":"k"}],"step":null,"detail":null}]})");
  ASSERT_EQ(plan.steps.size(), 6u);
  EXPECT_EQ(plan.steps[0].id, "s2");
  EXPECT_EQ(plan.steps[0].title, "Second");
  EXPECT_EQ(plan.steps[1].id, "");
  EXPECT_EQ(plan.steps[1].title, "Write the report");
  EXPECT_EQ(plan.steps[2].id, "b");
  EXPECT_EQ(plan.steps[3].title, "  ");
  EXPECT_EQ(plan.steps[4].status, types::PlanStepStatus::in_progress);
  EXPECT_NE(plan_spec_to_json(plan).find(R"("status":"inProgress")"), std::string::npos);
  EXPECT_TRUE(plan.steps[5].acceptance.at(0).required);  // a check without `required` is required
  EXPECT_FALSE(plan.steps[5].detail);
  EXPECT_EQ(plan_spec_to_json(plan).find(R"("step")"), std::string::npos);

  types::PlanSpecV2 sentence = plan;
  sentence.plan_id = "p";
  sentence.goal = "g";
  sentence.depth = types::PlanningDepth::brief;
  sentence.steps = {plan.steps[1]};
  EXPECT_EQ(validation_of(sentence), "step at index 0 has an empty id");
}

TEST(PlanSpecDocument, ArrayFormsFillDeclaredOrder) {
  const auto plan = read_ok(R"([2,"p","r",null,4,"never","brief","g",[],[],[],[["s1","T"]]])");
  EXPECT_EQ(plan.plan_id, "p");
  EXPECT_EQ(plan.run_id, "r");
  EXPECT_EQ(plan.version, 4u);
  EXPECT_EQ(plan.policy, types::PlanningPolicy::never);
  ASSERT_EQ(plan.steps.size(), 1u);
  EXPECT_EQ(plan.steps[0].title, "T");
  EXPECT_TRUE(plan.risks.empty());
}

TEST(PlanSpecDocument, Refusals) {
  struct Case {
    std::string_view text;
    std::string_view message;
  };
  const Case cases[] = {
      {R"({"planId":"a","planId":"b"})", "duplicate field `planId`"},
      {R"({"steps":[{"id":"a","id":"b"}]})", "duplicate field `id`"},
      {R"({"planId":null})", "invalid type: null, expected a string"},
      {R"({"steps":null})", "invalid type: null, expected a sequence"},
      {R"({"policy":"Auto"})", "unknown variant `Auto`, expected one of `auto`, `always`, `never`"},
      {R"({"depth":"shallow"})", "unknown variant `shallow`, expected one of `direct`, `brief`, `deep`"},
      {R"({"steps":[{"expectedEffects":["write"]}]})",
       "unknown variant `write`, expected one of `pure_read`, `local_idempotent`, `external_idempotent`, "
       "`irreversible`, `unknown`"},
      {R"({"steps":[{"status":"done"}]})",
       "unknown variant `done`, expected one of `pending`, `inProgress`, `completed`, `blocked`, `skipped`"},
      {R"({"version":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"schemaVersion":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"steps":[{"acceptance":[{"required":null}]}]})", "invalid type: null, expected a boolean"},
      {R"([2,"p",null,null,1,"auto","direct","g",[],[],[],[],[],null,"x"])",
       "invalid length 15, expected fewer elements in array"},
      {R"("plan")", R"(invalid type: string "plan", expected struct PlanSpecV2)"},
  };
  for (const auto& c : cases) {
    auto plan = plan_spec_from_json(c.text);
    ASSERT_FALSE(plan) << c.text;
    EXPECT_EQ(plan.error().message, c.message) << c.text;
  }
  EXPECT_FALSE(plan_spec_from_json("{} {}"));
  EXPECT_FALSE(plan_spec_from_json(""));
}

TEST(PlanSpecDocument, PiecesReadOnTheirOwn) {
  auto step = plan_step_from_json_value(nlohmann::json{{"step", "s4"}, {"title", "T"}});
  ASSERT_TRUE(step);
  EXPECT_EQ(step->id, "s4");
  auto item = plan_acceptance_from_json_value(nlohmann::json::array({"k", nullptr, "e"}));
  ASSERT_TRUE(item);
  EXPECT_EQ(item->expected, "e");
  EXPECT_TRUE(item->required);
  auto status = plan_step_status_from_json_value("in_progress");
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, types::PlanStepStatus::in_progress);
  EXPECT_FALSE(plan_step_status_from_json_value("InProgress"));
  EXPECT_EQ(plan_step_to_json_value(*step).dump(),
            R"({"id":"s4","title":"T","dependsOn":[],"capabilities":[],"expectedEffects":[],"outputs":[],)"
            R"("acceptance":[],"status":"pending"})");
}

TEST(PlanStepStatusWords, ParseAndWrite) {
  EXPECT_EQ(types::parse_plan_step_status("inProgress"), types::PlanStepStatus::in_progress);
  EXPECT_EQ(types::parse_plan_step_status("in_progress"), types::PlanStepStatus::in_progress);
  EXPECT_EQ(types::word_of(types::PlanStepStatus::skipped), "skipped");
  auto unknown = types::parse_plan_step_status("Done");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "unknown PlanStepStatus: Done");
}

}  // namespace hadrel::repos
