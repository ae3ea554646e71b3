#include <hadrel_types/plan_checks.hpp>

#include <gtest/gtest.h>

namespace hadrel::types {
namespace plan_checks_test_detail {

PlanStepV2 step(std::string id, std::vector<std::string> deps = {}, bool required = false) {
  PlanStepV2 s;
  s.title = "Title ";
  s.title.append(id);
  s.id = std::move(id);
  s.depends_on = std::move(deps);
  s.acceptance.push_back(PlanAcceptanceV2{.kind = "check", .target = {}, .expected = {}, .required = required});
  return s;
}

PlanSpecV2 brief_plan() {
  PlanSpecV2 p;
  p.plan_id = "p1";
  p.version = 1;
  p.goal = "Ship it";
  p.depth = PlanningDepth::brief;
  p.steps = {step("a"), step("b", {"a"})};
  return p;
}

std::string failure_of(const PlanSpecV2& p) {
  const auto r = validate_plan_spec(p);
  return r ? std::string("(valid)") : r.error();
}

}  // namespace plan_checks_test_detail

using plan_checks_test_detail::brief_plan;
using plan_checks_test_detail::failure_of;
using plan_checks_test_detail::step;

TEST(ValidatePlanSpec, IdentityChecks) {
  EXPECT_EQ(failure_of(brief_plan()), "(valid)");
  auto p = brief_plan();
  p.schema_version = 1;
  EXPECT_EQ(failure_of(p), "unsupported schemaVersion 1");
  p = brief_plan();
  p.plan_id = " p ";
  EXPECT_EQ(failure_of(p), "planId must not contain surrounding whitespace");
  p = brief_plan();
  p.version = 0;
  EXPECT_EQ(failure_of(p), "version must be greater than zero");
  p.plan_id = "  ";  // the first failing rule wins
  EXPECT_EQ(failure_of(p), "planId is required");
  p = brief_plan();
  p.version = 4000000000U;
  EXPECT_EQ(failure_of(p), "(valid)");
  p.parent_plan_id = "p1";
  EXPECT_EQ(failure_of(p), "parentPlanId must differ from planId");
  p.parent_plan_id = "p0";
  p.goal = " \t";
  EXPECT_EQ(failure_of(p), "goal is required");
}

TEST(ValidatePlanSpec, DepthShapes) {
  auto p = brief_plan();
  p.depth = PlanningDepth::direct;
  p.steps.clear();
  EXPECT_EQ(failure_of(p), "(valid)");
  p.steps = {step("only")};
  EXPECT_EQ(failure_of(p), "(valid)");
  p.steps = {step("only", {"nowhere"})};
  EXPECT_EQ(failure_of(p), "a direct decision may contain at most one dependency-free step");
  p.steps = {step("a"), step("b")};
  EXPECT_EQ(failure_of(p), "a direct decision may contain at most one dependency-free step");

  for (auto depth : {PlanningDepth::brief, PlanningDepth::deep}) {
    p.depth = depth;
    p.steps.clear();
    EXPECT_EQ(failure_of(p), "brief and deep plans require at least one step");
  }

  p = brief_plan();
  p.steps[0].acceptance.clear();
  EXPECT_EQ(failure_of(p), "(valid)");
  p.depth = PlanningDepth::deep;
  EXPECT_EQ(failure_of(p), "deep-plan step a requires a verifiable acceptance item");
  p.steps = {step("a", {}, true), step("b", {"a"}, true)};
  EXPECT_EQ(failure_of(p), "(valid)");
}

TEST(ValidatePlanSpec, StepChecks) {
  struct Case {
    std::vector<PlanStepV2> steps;
    std::string message;
  };
  auto untitled = step("a");
  untitled.title = " ";
  auto kindless = step("a");
  kindless.acceptance.push_back(PlanAcceptanceV2{.kind = "  ", .target = {}, .expected = {}, .required = false});
  const std::vector<Case> cases = {
      {{step(" a")}, "step id  a contains surrounding whitespace"},
      {{step("a"), step(" ")}, "step at index 1 has an empty id"},
      {{untitled}, "step a has an empty title"},
      {{step("a"), step("a")}, "duplicate step id a"},
      {{step("a"), step("b", {"a", "a"})}, "step b repeats dependency a"},
      {{kindless}, "step a has an acceptance item without kind"},
      {{step("a", {"a"})}, "step a depends on itself"},
      {{step("a", {"x"})}, "step a has unknown dependency x"},
      {{step("a", {"b"}), step("b", {"a"})}, "dependency cycle contains step a"},
      {{step("a", {"b"}), step("b", {"c"}), step("c", {"b"})}, "dependency cycle contains step b"},
      {{step("z", {"y"}), step("y", {"z"}), step("m")}, "dependency cycle contains step y"},
      {{step("a", {"q", "p"}), step("p", {"q"}), step("q", {"p"})}, "dependency cycle contains step q"},
  };
  for (const auto& c : cases) {
    auto p = brief_plan();
    p.steps = c.steps;
    EXPECT_EQ(failure_of(p), c.message);
  }
}

TEST(PlanStepFromWire, DerivesIdAndTitle) {
  struct Case {
    std::optional<std::string> id;
    std::optional<std::string> title;
    std::optional<std::string> step;
    std::string want_id;
    std::string want_title;
  };
  const std::vector<Case> cases = {
      {"", "T", "s3", "s3", "T"},
      {"", "T", "3", "s3", "T"},
      {std::nullopt, "T", " 12 ", "s12", "T"},
      {std::nullopt, std::nullopt, "do the thing", "", "do the thing"},
      {std::nullopt, "  ", "7", "s7", "  "},
      {" b ", " T ", std::nullopt, "b", " T "},
      {std::nullopt, std::nullopt, "s", "", "s"},
  };
  for (const auto& c : cases) {
    PlanStepV2De wire;
    wire.id = c.id;
    wire.title = c.title;
    wire.step = c.step;
    wire.depends_on = {"x"};
    const auto s = plan_step_from_wire(wire);
    EXPECT_EQ(s.id, c.want_id) << c.step.value_or("-");
    EXPECT_EQ(s.title, c.want_title) << c.step.value_or("-");
    EXPECT_EQ(s.depends_on, std::vector<std::string>{"x"});
  }
  EXPECT_TRUE(is_step_number_text("1234567890123456"));
  EXPECT_TRUE(is_step_number_text(" s123456789012345 "));
  EXPECT_FALSE(is_step_number_text("12345678901234567"));
  EXPECT_FALSE(is_step_number_text("S3"));
  EXPECT_FALSE(is_step_number_text("3a"));
}

}  // namespace hadrel::types
