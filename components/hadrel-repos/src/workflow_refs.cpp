#include <hadrel_repos/workflow_refs.hpp>

#include "json_document_reading.hpp"
#include "workflow_refs_reading.hpp"

namespace hadrel::repos {
namespace workflow_refs_detail {

using json_reading::FieldSpec;
using json_reading::Json;
using ojson = nlohmann::ordered_json;

ojson text_or_null(const std::optional<std::string>& value) { return value ? ojson(*value) : ojson(nullptr); }

constexpr FieldSpec kTemplateFields[] = {{"id", true}, {"title", true}, {"kind", false}};

constexpr FieldSpec kSuiteCommandFields[] = {
    {"suiteId", true},         {"commandId", true},          {"suiteName", true},          {"commandTitle", true},
    {"slash", true},           {"prompt", true},             {"outputGuide", false},       {"artifactHint", false},
    {"recommendedMode", false}, {"requiresPlan", false},     {"preferredArtifacts", false},
    {"requiredMcpCapabilities", false}, {"citationPolicy", false}, {"disclaimerPolicy", false}};

constexpr FieldSpec kShowcaseRefFields[] = {{"showcaseId", true},     {"versionId", true},
                                            {"manifestSha256", true}, {"snapshotSha256", true},
                                            {"exampleId", false},     {"variantId", false}};

constexpr FieldSpec kShowcaseRequestFields[] = {{"reference", true}, {"inputs", false}};

template <class T, class Read>
std::optional<T> read_nullable(const JsonDocument& doc, const Json& value, Read&& read) {
  if (value.is_null()) return std::nullopt;
  return read(doc, value);
}

}  // namespace workflow_refs_detail

namespace json_reading {

RunWorkflowTemplate read_run_workflow_template(const JsonDocument& doc, const Json& value) {
  RunWorkflowTemplate out;
  read_struct_fields(doc, value, "RunWorkflowTemplate", workflow_refs_detail::kTemplateFields, UnknownKeys::skip,
                     [&](std::size_t field, const Json& v) {
                       switch (field) {
                         case 0: out.id = read_string(v); break;
                         case 1: out.title = read_string(v); break;
                         case 2: out.kind = read_optional_string(v); break;
                       }
                     });
  return out;
}

RunSuiteCommand read_run_suite_command(const JsonDocument& doc, const Json& value) {
  RunSuiteCommand out;
  read_struct_fields(doc, value, "RunSuiteCommand", workflow_refs_detail::kSuiteCommandFields, UnknownKeys::skip,
                     [&](std::size_t field, const Json& v) {
                       switch (field) {
                         case 0: out.suite_id = read_string(v); break;
                         case 1: out.command_id = read_string(v); break;
                         case 2: out.suite_name = read_string(v); break;
                         case 3: out.command_title = read_string(v); break;
                         case 4: out.slash = read_string(v); break;
                         case 5: out.prompt = read_string(v); break;
                         case 6: out.output_guide = read_optional_string(v); break;
                         case 7: out.artifact_hint = read_optional_string(v); break;
                         case 8: out.recommended_mode = read_optional_string(v); break;
                         case 9: out.requires_plan = read_bool(v); break;
                         case 10: out.preferred_artifacts = read_string_list(v); break;
                         case 11: out.required_mcp_capabilities = read_string_list(v); break;
                         case 12: out.citation_policy = read_optional_string(v); break;
                         case 13: out.disclaimer_policy = read_optional_string(v); break;
                       }
                     });
  return out;
}

std::vector<RunSuiteCommand> read_run_suite_commands(const JsonDocument& doc, const Json& value) {
  return read_list(value, [&](const Json& element) { return read_run_suite_command(doc, element); });
}

ShowcaseRef read_showcase_ref(const JsonDocument& doc, const Json& value) {
  ShowcaseRef out;
  read_struct_fields(doc, value, "ShowcaseRef", workflow_refs_detail::kShowcaseRefFields, UnknownKeys::refuse,
                     [&](std::size_t field, const Json& v) {
                       switch (field) {
                         case 0: out.showcase_id = read_string(v); break;
                         case 1: out.version_id = read_string(v); break;
                         case 2: out.manifest_sha256 = read_string(v); break;
                         case 3: out.snapshot_sha256 = read_string(v); break;
                         case 4: out.example_id = read_optional_string(v); break;
                         case 5: out.variant_id = read_optional_string(v); break;
                       }
                     });
  return out;
}

ShowcaseRunRequest read_showcase_run_request(const JsonDocument& doc, const Json& value) {
  ShowcaseRunRequest out;
  read_struct_fields(doc, value, "ShowcaseRunRequest", workflow_refs_detail::kShowcaseRequestFields,
                     UnknownKeys::refuse, [&](std::size_t field, const Json& v) {
                       switch (field) {
                         case 0: out.reference = read_showcase_ref(doc, v); break;
                         case 1: out.inputs = read_json_object(v); break;
                       }
                     });
  return out;
}

}  // namespace json_reading

JsonReadResult<std::optional<RunWorkflowTemplate>> run_workflow_template_from_json(std::string_view text) {
  return json_reading::read_text_document(text, [](const JsonDocument& doc, const nlohmann::json& root) {
    return workflow_refs_detail::read_nullable<RunWorkflowTemplate>(doc, root,
                                                                    json_reading::read_run_workflow_template);
  });
}

JsonReadResult<std::vector<RunSuiteCommand>> run_suite_commands_from_json(std::string_view text) {
  return json_reading::read_text_document(text, json_reading::read_run_suite_commands);
}

JsonReadResult<std::optional<ShowcaseRunRequest>> showcase_run_request_from_json(std::string_view text) {
  return json_reading::read_text_document(text, [](const JsonDocument& doc, const nlohmann::json& root) {
    return workflow_refs_detail::read_nullable<ShowcaseRunRequest>(doc, root, json_reading::read_showcase_run_request);
  });
}

JsonReadResult<std::optional<RunWorkflowTemplate>> deserialize_run_workflow_template_value(const nlohmann::json& value) {
  return json_reading::read_value_document(value, [](const JsonDocument& doc, const nlohmann::json& root) {
    return workflow_refs_detail::read_nullable<RunWorkflowTemplate>(doc, root,
                                                                    json_reading::read_run_workflow_template);
  });
}

JsonReadResult<std::vector<RunSuiteCommand>> deserialize_run_suite_commands_value(const nlohmann::json& value) {
  return json_reading::read_value_document(value, json_reading::read_run_suite_commands);
}

JsonReadResult<std::optional<ShowcaseRunRequest>> deserialize_showcase_run_request_value(const nlohmann::json& value) {
  return json_reading::read_value_document(value, [](const JsonDocument& doc, const nlohmann::json& root) {
    return workflow_refs_detail::read_nullable<ShowcaseRunRequest>(doc, root, json_reading::read_showcase_run_request);
  });
}

JsonReadResult<std::map<std::string, nlohmann::json>> deserialize_showcase_inputs_value(const nlohmann::json& value) {
  return json_reading::read_guarded([&] { return json_reading::read_json_object(value); });
}

JsonReadResult<ShowcaseRef> deserialize_showcase_ref_value(const nlohmann::json& value) {
  return json_reading::read_value_document(value, json_reading::read_showcase_ref);
}

void to_json(nlohmann::ordered_json& j, const RunWorkflowTemplate& value) {
  using workflow_refs_detail::text_or_null;
  j = nlohmann::ordered_json::object();
  j["id"] = value.id;
  j["title"] = value.title;
  j["kind"] = text_or_null(value.kind);
}

void to_json(nlohmann::ordered_json& j, const RunSuiteCommand& value) {
  using workflow_refs_detail::text_or_null;
  j = nlohmann::ordered_json::object();
  j["suiteId"] = value.suite_id;
  j["commandId"] = value.command_id;
  j["suiteName"] = value.suite_name;
  j["commandTitle"] = value.command_title;
  j["slash"] = value.slash;
  j["prompt"] = value.prompt;
  j["outputGuide"] = text_or_null(value.output_guide);
  j["artifactHint"] = text_or_null(value.artifact_hint);
  j["recommendedMode"] = text_or_null(value.recommended_mode);
  j["requiresPlan"] = value.requires_plan;
  j["preferredArtifacts"] = value.preferred_artifacts;
  j["requiredMcpCapabilities"] = value.required_mcp_capabilities;
  j["citationPolicy"] = text_or_null(value.citation_policy);
  j["disclaimerPolicy"] = text_or_null(value.disclaimer_policy);
}

void to_json(nlohmann::ordered_json& j, const ShowcaseRef& value) {
  using workflow_refs_detail::text_or_null;
  j = nlohmann::ordered_json::object();
  j["showcaseId"] = value.showcase_id;
  j["versionId"] = value.version_id;
  j["manifestSha256"] = value.manifest_sha256;
  j["snapshotSha256"] = value.snapshot_sha256;
  j["exampleId"] = text_or_null(value.example_id);
  j["variantId"] = text_or_null(value.variant_id);
}

void to_json(nlohmann::ordered_json& j, const ShowcaseRunRequest& value) {
  j = nlohmann::ordered_json::object();
  j["reference"] = value.reference;
  nlohmann::ordered_json inputs = nlohmann::ordered_json::object();
  for (const auto& [key, input] : value.inputs) inputs[key] = json_reading::to_ordered(input);  // ascending keys
  j["inputs"] = std::move(inputs);
}

std::string run_workflow_template_to_json(const RunWorkflowTemplate& value) {
  return json_reading::dump_compact(nlohmann::ordered_json(value));
}

std::string run_suite_commands_to_json(const std::vector<RunSuiteCommand>& commands) {
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  for (const auto& command : commands) array.push_back(command);
  return json_reading::dump_compact(array);
}

std::string showcase_run_request_to_json(const ShowcaseRunRequest& value) {
  return json_reading::dump_compact(nlohmann::ordered_json(value));
}

}  // namespace hadrel::repos
