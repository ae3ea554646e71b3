#include <hadrel_repos/message_documents.hpp>

#include <fmt/format.h>

#include <cstdint>

namespace hadrel::repos {
namespace message_documents_detail {

using ojson = nlohmann::ordered_json;

ojson text_or_null(const std::optional<std::string>& value) { return value ? ojson(*value) : ojson(nullptr); }

// A member that may be missing or null.
template <class T>
std::optional<T> optional_member(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::nullopt;
  return it->get<T>();
}

template <class T>
T member_or_default(const nlohmann::json& j, const char* key) {
  return optional_member<T>(j, key).value_or(T{});
}

[[noreturn]] void unknown_word(const char* key, const std::string& word) {
  throw nlohmann::json::other_error::create(501, fmt::format("unknown {}: {}", key, word), nullptr);
}

std::string_view search_mode_word(SearchMode mode) { return mode == SearchMode::news ? "news" : "docs"; }

std::string_view browser_surface_word(BrowserSurface surface) {
  return surface == BrowserSurface::embedded ? "embedded" : "chrome";
}

std::string_view search_recency_word(types::SearchRecency recency) {
  switch (recency) {
    case types::SearchRecency::day: return "day";
    case types::SearchRecency::week: return "week";
    case types::SearchRecency::month: return "month";
    case types::SearchRecency::any: return "any";
  }
  return "any";
}

template <class T, class Parse>
std::optional<T> word_member(const nlohmann::json& j, const char* key, Parse&& parse) {
  auto word = optional_member<std::string>(j, key);
  if (!word) return std::nullopt;
  std::optional<T> value = parse(*word);
  if (!value) unknown_word(key, *word);
  return value;
}

}  // namespace message_documents_detail

using message_documents_detail::member_or_default;
using message_documents_detail::ojson;
using message_documents_detail::optional_member;
using message_documents_detail::text_or_null;

void to_json(ojson& j, const ToolCall& value) {
  j = ojson::object();
  if (value.provider_data) j["providerData"] = *value.provider_data;
  j["id"] = value.id;
  j["name"] = value.name;
  j["arguments"] = value.arguments;
}

void from_json(const nlohmann::json& j, ToolCall& value) {
  value.id = j.at("id").get<std::string>();
  value.name = j.at("name").get<std::string>();
  value.arguments = j.at("arguments").get<std::string>();
  value.provider_data = optional_member<nlohmann::json>(j, "providerData");
}

void to_json(ojson& j, const Attachment& value) {
  j = ojson::object();
  j["path"] = value.path;
  j["name"] = value.name;
  j["kind"] = value.kind;
  j["size"] = value.size;
  if (value.original_path) j["originalPath"] = *value.original_path;
}

void from_json(const nlohmann::json& j, Attachment& value) {
  value.path = j.at("path").get<std::string>();
  value.name = j.at("name").get<std::string>();
  value.kind = j.at("kind").get<std::string>();
  value.size = j.at("size").get<std::int64_t>();
  value.original_path = optional_member<std::string>(j, "originalPath");
}

void to_json(ojson& j, const ShowcaseRef& value) {
  j = ojson::object();
  j["showcaseId"] = value.showcase_id;
  j["versionId"] = value.version_id;
  j["manifestSha256"] = value.manifest_sha256;
  j["snapshotSha256"] = value.snapshot_sha256;
  j["exampleId"] = text_or_null(value.example_id);
  j["variantId"] = text_or_null(value.variant_id);
}

void from_json(const nlohmann::json& j, ShowcaseRef& value) {
  value.showcase_id = j.at("showcaseId").get<std::string>();
  value.version_id = j.at("versionId").get<std::string>();
  value.manifest_sha256 = j.at("manifestSha256").get<std::string>();
  value.snapshot_sha256 = j.at("snapshotSha256").get<std::string>();
  value.example_id = optional_member<std::string>(j, "exampleId");
  value.variant_id = optional_member<std::string>(j, "variantId");
}

void to_json(ojson& j, const ShowcaseRunRequest& value) {
  j = ojson::object();
  j["reference"] = value.reference;
  ojson inputs = ojson::object();
  for (const auto& [key, input] : value.inputs) inputs[key] = input;  // std::map: ascending keys
  j["inputs"] = std::move(inputs);
}

void from_json(const nlohmann::json& j, ShowcaseRunRequest& value) {
  value.reference = j.at("reference").get<ShowcaseRef>();
  value.inputs = member_or_default<std::map<std::string, nlohmann::json>>(j, "inputs");
}

void to_json(ojson& j, const RunSuiteCommand& value) {
  j = ojson::object();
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

void from_json(const nlohmann::json& j, RunSuiteCommand& value) {
  value.suite_id = j.at("suiteId").get<std::string>();
  value.command_id = j.at("commandId").get<std::string>();
  value.suite_name = j.at("suiteName").get<std::string>();
  value.command_title = j.at("commandTitle").get<std::string>();
  value.slash = j.at("slash").get<std::string>();
  value.prompt = j.at("prompt").get<std::string>();
  value.output_guide = optional_member<std::string>(j, "outputGuide");
  value.artifact_hint = optional_member<std::string>(j, "artifactHint");
  value.recommended_mode = optional_member<std::string>(j, "recommendedMode");
  value.requires_plan = member_or_default<bool>(j, "requiresPlan");
  value.preferred_artifacts = member_or_default<std::vector<std::string>>(j, "preferredArtifacts");
  value.required_mcp_capabilities = member_or_default<std::vector<std::string>>(j, "requiredMcpCapabilities");
  value.citation_policy = optional_member<std::string>(j, "citationPolicy");
  value.disclaimer_policy = optional_member<std::string>(j, "disclaimerPolicy");
}

void to_json(ojson& j, const RunWorkflowTemplate& value) {
  j = ojson::object();
  j["id"] = value.id;
  j["title"] = value.title;
  j["kind"] = text_or_null(value.kind);
}

void from_json(const nlohmann::json& j, RunWorkflowTemplate& value) {
  value.id = j.at("id").get<std::string>();
  value.title = j.at("title").get<std::string>();
  value.kind = optional_member<std::string>(j, "kind");
}

void to_json(ojson& j, const RunHints& value) {
  using namespace message_documents_detail;
  j = ojson::object();
  if (value.showcase) j["showcase"] = *value.showcase;
  if (value.requires_vision) j["requiresVision"] = *value.requires_vision;
  j["preferredSkills"] = value.preferred_skills;
  j["preferredMcpServers"] = value.preferred_mcp_servers;
  j["preferredSuites"] = value.preferred_suites;
  ojson commands = ojson::array();
  for (const auto& command : value.preferred_suite_commands) commands.push_back(command);
  j["preferredSuiteCommands"] = std::move(commands);
  j["workflowTemplate"] = value.workflow_template ? ojson(*value.workflow_template) : ojson(nullptr);
  j["resume"] = value.resume;
  j["officeShortPath"] = value.office_short_path;
  if (value.search_budget) j["searchBudget"] = *value.search_budget;
  if (value.search_mode) j["searchMode"] = search_mode_word(*value.search_mode);
  if (value.search_recency) j["searchRecency"] = search_recency_word(*value.search_recency);
  j["reportViz"] = value.report_viz;
  j["plainTextOk"] = value.plain_text_ok;
  if (value.planning_policy) j["planningPolicy"] = types::word_of(*value.planning_policy);
  if (value.planning_depth_hint) j["planningDepthHint"] = types::word_of(*value.planning_depth_hint);
  if (value.browser_surface) j["browserSurface"] = browser_surface_word(*value.browser_surface);
}

void from_json(const nlohmann::json& j, RunHints& value) {
  using namespace message_documents_detail;
  value.showcase = optional_member<ShowcaseRunRequest>(j, "showcase");
  value.requires_vision = optional_member<bool>(j, "requiresVision");
  value.preferred_skills = member_or_default<std::vector<std::string>>(j, "preferredSkills");
  value.preferred_mcp_servers = member_or_default<std::vector<std::string>>(j, "preferredMcpServers");
  value.preferred_suites = member_or_default<std::vector<std::string>>(j, "preferredSuites");
  value.preferred_suite_commands = member_or_default<std::vector<RunSuiteCommand>>(j, "preferredSuiteCommands");
  value.workflow_template = optional_member<RunWorkflowTemplate>(j, "workflowTemplate");
  value.resume = member_or_default<bool>(j, "resume");
  value.office_short_path = member_or_default<bool>(j, "officeShortPath");
  // Read wide and checked: a negative or too large budget is not wrapped.
  if (auto budget = optional_member<std::int64_t>(j, "searchBudget")) {
    if (*budget < 0 || *budget > std::int64_t{UINT32_MAX}) {
      throw nlohmann::json::out_of_range::create(406, fmt::format("searchBudget out of range: {}", *budget), nullptr);
    }
    value.search_budget = static_cast<std::uint32_t>(*budget);
  } else {
    value.search_budget = std::nullopt;
  }
  value.search_mode = word_member<SearchMode>(j, "searchMode", [](const std::string& w) -> std::optional<SearchMode> {
    if (w == "news") return SearchMode::news;
    if (w == "docs") return SearchMode::docs;
    return std::nullopt;
  });
  value.search_recency = word_member<types::SearchRecency>(
      j, "searchRecency", [](const std::string& w) -> std::optional<types::SearchRecency> {
        for (auto r : {types::SearchRecency::day, types::SearchRecency::week, types::SearchRecency::month,
                       types::SearchRecency::any}) {
          if (w == search_recency_word(r)) return r;
        }
        return std::nullopt;
      });
  value.report_viz = member_or_default<bool>(j, "reportViz");
  value.plain_text_ok = member_or_default<bool>(j, "plainTextOk");
  value.planning_policy = word_member<types::PlanningPolicy>(
      j, "planningPolicy", [](const std::string& w) -> std::optional<types::PlanningPolicy> {
        auto p = types::parse_planning_policy(w);
        return p ? std::optional(*p) : std::nullopt;
      });
  value.planning_depth_hint = word_member<types::PlanningDepth>(
      j, "planningDepthHint", [](const std::string& w) -> std::optional<types::PlanningDepth> {
        auto d = types::parse_planning_depth(w);
        return d ? std::optional(*d) : std::nullopt;
      });
  value.browser_surface = word_member<BrowserSurface>(
      j, "browserSurface", [](const std::string& w) -> std::optional<BrowserSurface> {
        if (w == "embedded") return BrowserSurface::embedded;
        if (w == "chrome") return BrowserSurface::chrome;
        return std::nullopt;
      });
}

std::optional<RunHints> decode_run_hints_json(std::optional<std::string_view> text) {
  if (!text || text->empty()) return std::nullopt;
  try {
    const auto j = nlohmann::json::parse(*text);
    if (!j.is_object()) return std::nullopt;
    return j.get<RunHints>();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

}  // namespace hadrel::repos
