// Prepared work that run hints can name: a workflow template, suite commands
// and a marketplace showcase run (a showcase version and its inputs).
// Readers take an object (keys in any order) or an array of the values in
// declared order; a key given twice and a missing required key fail. The
// template and suite commands skip keys they do not know; the showcase
// request and reference refuse them. Writers give compact objects with every
// key in declared order, absent optional texts as null.
// Plain values and pure functions; thread-safe.
#pragma once

#include <hadrel_repos/json_document_reader.hpp>

#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hadrel::repos {

struct RunWorkflowTemplate {
  std::string id{};
  std::string title{};
  std::optional<std::string> kind{};

  bool operator==(const RunWorkflowTemplate&) const = default;
};

struct RunSuiteCommand {
  std::string suite_id{};       // "suiteId"
  std::string command_id{};     // "commandId"
  std::string suite_name{};     // "suiteName"
  std::string command_title{};  // "commandTitle"
  std::string slash{};
  std::string prompt{};
  std::optional<std::string> output_guide{};      // "outputGuide"
  std::optional<std::string> artifact_hint{};     // "artifactHint"
  std::optional<std::string> recommended_mode{};  // "recommendedMode"
  bool requires_plan = false;                     // "requiresPlan"
  std::vector<std::string> preferred_artifacts{};        // "preferredArtifacts"
  std::vector<std::string> required_mcp_capabilities{};  // "requiredMcpCapabilities"
  std::optional<std::string> citation_policy{};    // "citationPolicy"
  std::optional<std::string> disclaimer_policy{};  // "disclaimerPolicy"

  bool operator==(const RunSuiteCommand&) const = default;
};

struct ShowcaseRef {
  std::string showcase_id{};      // "showcaseId"
  std::string version_id{};       // "versionId"
  std::string manifest_sha256{};  // "manifestSha256"
  std::string snapshot_sha256{};  // "snapshotSha256"
  std::optional<std::string> example_id{};  // "exampleId"
  std::optional<std::string> variant_id{};  // "variantId"

  bool operator==(const ShowcaseRef&) const = default;
};

struct ShowcaseRunRequest {
  ShowcaseRef reference{};
  std::map<std::string, nlohmann::json> inputs{};  // ascending keys; a repeated key keeps its last value

  bool operator==(const ShowcaseRunRequest&) const = default;
};

// From JSON text. `null` gives absent for the template and the showcase
// request; the suite command list must be an array.
JsonReadResult<std::optional<RunWorkflowTemplate>> run_workflow_template_from_json(std::string_view text);
JsonReadResult<std::vector<RunSuiteCommand>> run_suite_commands_from_json(std::string_view text);
JsonReadResult<std::optional<ShowcaseRunRequest>> showcase_run_request_from_json(std::string_view text);

// From a value parsed elsewhere (run hints arriving with a run start). `null`
// gives absent for the template and the showcase request; the suite command
// list must be an array, the showcase inputs and reference objects.
JsonReadResult<std::optional<RunWorkflowTemplate>> deserialize_run_workflow_template_value(const nlohmann::json& value);
JsonReadResult<std::vector<RunSuiteCommand>> deserialize_run_suite_commands_value(const nlohmann::json& value);
JsonReadResult<std::optional<ShowcaseRunRequest>> deserialize_showcase_run_request_value(const nlohmann::json& value);
JsonReadResult<std::map<std::string, nlohmann::json>> deserialize_showcase_inputs_value(const nlohmann::json& value);
JsonReadResult<ShowcaseRef> deserialize_showcase_ref_value(const nlohmann::json& value);

// Writers, as values placed inside a larger document and as compact text.
void to_json(nlohmann::ordered_json& j, const RunWorkflowTemplate& value);
void to_json(nlohmann::ordered_json& j, const RunSuiteCommand& value);
void to_json(nlohmann::ordered_json& j, const ShowcaseRef& value);
void to_json(nlohmann::ordered_json& j, const ShowcaseRunRequest& value);
std::string run_workflow_template_to_json(const RunWorkflowTemplate& value);
std::string run_suite_commands_to_json(const std::vector<RunSuiteCommand>& commands);
std::string showcase_run_request_to_json(const ShowcaseRunRequest& value);

}  // namespace hadrel::repos
