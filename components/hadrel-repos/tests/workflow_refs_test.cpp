#include <hadrel_repos/workflow_refs.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace hadrel::repos {
namespace workflow_refs_test_detail {

constexpr std::string_view kCommandCore =
    R"("suiteId":"s","commandId":"c","suiteName":"S","commandTitle":"C","slash":"/c","prompt":"p")";

std::string command_text(std::string_view extra) {
  std::string text = "[{";
  text += kCommandCore;
  text += extra;
  text += "}]";
  return text;
}

}  // namespace workflow_refs_test_detail

using workflow_refs_test_detail::command_text;

TEST(RunWorkflowTemplateDocument, ReadsAndWritesWithKindAsNull) {
  auto read = run_workflow_template_from_json(R"({"title":"T","id":"w","extra":[1]})");
  ASSERT_TRUE(read) << read.error().message;
  ASSERT_TRUE(*read);
  EXPECT_EQ(**read, (RunWorkflowTemplate{.id = "w", .title = "T"}));
  EXPECT_EQ(run_workflow_template_to_json(**read), R"({"id":"w","title":"T","kind":null})");

  auto from_array = run_workflow_template_from_json(R"(["w","T","k"])");
  ASSERT_TRUE(from_array);
  EXPECT_EQ((*from_array)->kind, "k");
  auto null_doc = run_workflow_template_from_json("null");
  ASSERT_TRUE(null_doc);
  EXPECT_FALSE(*null_doc);
}

TEST(RunWorkflowTemplateDocument, Refusals) {
  struct Case {
    std::string_view text;
    std::string_view message;
  };
  const Case cases[] = {
      {R"({"title":"T"})", "missing field `id`"},
      {R"({"kind":"k"})", "missing field `id`"},
      {R"({"id":"w"})", "missing field `title`"},
      {R"({"id":"w","title":"T","id":"x"})", "duplicate field `id`"},
      {R"({"id":null,"title":"T"})", "invalid type: null, expected a string"},
      {R"(["w"])", "invalid length 1, expected struct RunWorkflowTemplate with 3 elements"},
      {R"(["w","T",null,1])", "invalid length 4, expected fewer elements in array"},
      {R"("w")", R"(invalid type: string "w", expected struct RunWorkflowTemplate)"},
  };
  for (const auto& c : cases) {
    auto read = run_workflow_template_from_json(c.text);
    ASSERT_FALSE(read) << c.text;
    EXPECT_EQ(read.error().message, c.message) << c.text;
  }
}

TEST(RunSuiteCommandDocument, DefaultsAndUnknownKeys) {
  auto read = run_suite_commands_from_json(command_text(R"(,"later":{"x":1})"));
  ASSERT_TRUE(read) << read.error().message;
  ASSERT_EQ(read->size(), 1u);
  const auto& command = read->front();
  EXPECT_FALSE(command.requires_plan);
  EXPECT_TRUE(command.preferred_artifacts.empty());
  EXPECT_FALSE(command.output_guide);
  EXPECT_EQ(run_suite_commands_to_json(*read),
            R"([{"suiteId":"s","commandId":"c","suiteName":"S","commandTitle":"C","slash":"/c","prompt":"p",)"
            R"("outputGuide":null,"artifactHint":null,"recommendedMode":null,"requiresPlan":false,)"
            R"("preferredArtifacts":[],"requiredMcpCapabilities":[],"citationPolicy":null,"disclaimerPolicy":null}])");
  // Written text reads back to the same commands.
  auto again = run_suite_commands_from_json(run_suite_commands_to_json(*read));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *read);
}

TEST(RunSuiteCommandDocument, Refusals) {
  const std::string cases[] = {
      R"([{"suiteId":"s","commandId":"c","suiteName":"S","commandTitle":"C","prompt":"p"}])",
      R"([{"suiteId":"s","commandId":"c","suiteName":"S","commandTitle":"C","slash":"/c"}])",
      command_text(R"(,"requiresPlan":null)"),
      command_text(R"(,"preferredArtifacts":null)"),
      command_text(R"(,"preferredArtifacts":[1])"),
      "null",
      "{}",
  };
  for (const auto& text : cases) EXPECT_FALSE(run_suite_commands_from_json(text)) << text;
  auto missing_slash = run_suite_commands_from_json(cases[0]);
  EXPECT_EQ(missing_slash.error().message, "missing field `slash`");
}

TEST(ShowcaseDocuments, ReadWithEmptyInputsAndRefuseUnknownKeys) {
  constexpr std::string_view kRef =
      R"({"showcaseId":"s","versionId":"v","manifestSha256":"m","snapshotSha256":"n","exampleId":null})";
  auto read = showcase_run_request_from_json(fmt::format(R"({{"reference":{}}})", kRef));
  ASSERT_TRUE(read) << read.error().message;
  ASSERT_TRUE(*read);
  EXPECT_TRUE((*read)->inputs.empty());
  EXPECT_FALSE((*read)->reference.example_id);
  EXPECT_EQ(showcase_run_request_to_json(**read),
            R"({"reference":{"showcaseId":"s","versionId":"v","manifestSha256":"m","snapshotSha256":"n",)"
            R"("exampleId":null,"variantId":null},"inputs":{}})");

  // A repeated input key keeps its last value; inputs are written in ascending key order.
  auto inputs = showcase_run_request_from_json(fmt::format(R"({{"inputs":{{"b":1,"a":2,"b":3}},"reference":{}}})", kRef));
  ASSERT_TRUE(inputs) << inputs.error().message;
  EXPECT_EQ((*inputs)->inputs.at("b"), 3);
  EXPECT_EQ(showcase_run_request_to_json(**inputs).substr(showcase_run_request_to_json(**inputs).find("inputs")),
            R"(inputs":{"a":2,"b":3}})");

  struct Case {
    std::string text;
    std::string_view message;
  };
  const Case cases[] = {
      {fmt::format(R"({{"reference":{},"extra":1}})", kRef),
       "unknown field `extra`, expected `reference` or `inputs`"},
      {R"({"reference":{"showcaseId":"s","versionId":"v","manifestSha256":"m","snapshotSha256":"n","x":1}})",
       "unknown field `x`, expected one of `showcaseId`, `versionId`, `manifestSha256`, `snapshotSha256`, "
       "`exampleId`, `variantId`"},
      {R"({"reference":{"showcaseId":"s","versionId":"v","manifestSha256":null,"snapshotSha256":"n"}})",
       "invalid type: null, expected a string"},
      {fmt::format(R"({{"reference":{},"inputs":[]}})", kRef), "invalid type: sequence, expected a map"},
      {R"({"inputs":{}})", "missing field `reference`"},
  };
  for (const auto& c : cases) {
    auto result = showcase_run_request_from_json(c.text);
    ASSERT_FALSE(result) << c.text;
    EXPECT_EQ(result.error().message, c.message) << c.text;
  }
}

TEST(WorkflowRefValues, ReadFromParsedValues) {
  auto ref = deserialize_showcase_ref_value(nlohmann::json::array({"s", "v", "m", "n"}));
  ASSERT_TRUE(ref) << ref.error().message;
  EXPECT_EQ(ref->snapshot_sha256, "n");
  EXPECT_FALSE(deserialize_run_workflow_template_value(nlohmann::json{{"id", "w"}}));
  EXPECT_TRUE(deserialize_run_suite_commands_value(
      nlohmann::json::array({nlohmann::json::array({"s", "c", "S", "C", "/c", "p"})})));
}

}  // namespace hadrel::repos
