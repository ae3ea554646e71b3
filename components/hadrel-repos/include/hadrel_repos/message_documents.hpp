// Documents stored with a message (tool calls, attachments) and with a message
// or scheduled task (run hints), with their JSON forms. JSON member names are
// camelCase as stored; readers fail on a missing required member, take absent
// (or empty, or false) for a missing or null optional one and ignore members
// they do not define. Plain values; thread-compatible.
#pragma once

#include <hadrel_types/shared_enums.hpp>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hadrel::repos {

struct ToolCall {
  std::string id{};
  std::string name{};
  std::string arguments{};                       // the call's argument text
  std::optional<nlohmann::json> provider_data{};  // "providerData"

  bool operator==(const ToolCall&) const = default;
};

struct Attachment {
  std::string path{};
  std::string name{};
  std::string kind{};
  std::int64_t size = 0;
  std::optional<std::string> original_path{};  // "originalPath"

  bool operator==(const Attachment&) const = default;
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
  std::map<std::string, nlohmann::json> inputs{};

  bool operator==(const ShowcaseRunRequest&) const = default;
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
  bool requires_plan = false;                   // "requiresPlan"
  std::vector<std::string> preferred_artifacts{};        // "preferredArtifacts"
  std::vector<std::string> required_mcp_capabilities{};  // "requiredMcpCapabilities"
  std::optional<std::string> citation_policy{};    // "citationPolicy"
  std::optional<std::string> disclaimer_policy{};  // "disclaimerPolicy"

  bool operator==(const RunSuiteCommand&) const = default;
};

struct RunWorkflowTemplate {
  std::string id{};
  std::string title{};
  std::optional<std::string> kind{};

  bool operator==(const RunWorkflowTemplate&) const = default;
};

enum class SearchMode { news, docs };
enum class BrowserSurface { embedded, chrome };

// Fields in the order of the stored JSON object.
struct RunHints {
  std::optional<ShowcaseRunRequest> showcase{};
  std::optional<bool> requires_vision{};  // "requiresVision"
  std::vector<std::string> preferred_skills{};          // "preferredSkills"
  std::vector<std::string> preferred_mcp_servers{};     // "preferredMcpServers"
  std::vector<std::string> preferred_suites{};          // "preferredSuites"
  std::vector<RunSuiteCommand> preferred_suite_commands{};  // "preferredSuiteCommands"
  std::optional<RunWorkflowTemplate> workflow_template{};   // "workflowTemplate"
  bool resume = false;
  bool office_short_path = false;  // "officeShortPath"
  std::optional<std::uint32_t> search_budget{};           // "searchBudget"
  std::optional<SearchMode> search_mode{};                // "searchMode": "news" | "docs"
  std::optional<types::SearchRecency> search_recency{};   // "searchRecency": "day" | "week" | "month" | "any"
  bool report_viz = false;     // "reportViz"
  bool plain_text_ok = false;  // "plainTextOk"
  std::optional<types::PlanningPolicy> planning_policy{};    // "planningPolicy"
  std::optional<types::PlanningDepth> planning_depth_hint{};  // "planningDepthHint"
  std::optional<BrowserSurface> browser_surface{};            // "browserSurface": "embedded" | "chrome"

  bool operator==(const RunHints&) const = default;
};

// Writers: the stored member order; absent optionals as the stored form has
// them (see message_fields.hpp). Readers throw nlohmann::json::exception on a
// malformed document.
void to_json(nlohmann::ordered_json& j, const ToolCall& value);
void from_json(const nlohmann::json& j, ToolCall& value);
void to_json(nlohmann::ordered_json& j, const Attachment& value);
void from_json(const nlohmann::json& j, Attachment& value);
void to_json(nlohmann::ordered_json& j, const ShowcaseRef& value);
void from_json(const nlohmann::json& j, ShowcaseRef& value);
void to_json(nlohmann::ordered_json& j, const ShowcaseRunRequest& value);
void from_json(const nlohmann::json& j, ShowcaseRunRequest& value);
void to_json(nlohmann::ordered_json& j, const RunSuiteCommand& value);
void from_json(const nlohmann::json& j, RunSuiteCommand& value);
void to_json(nlohmann::ordered_json& j, const RunWorkflowTemplate& value);
void from_json(const nlohmann::json& j, RunWorkflowTemplate& value);
void to_json(nlohmann::ordered_json& j, const RunHints& value);
void from_json(const nlohmann::json& j, RunHints& value);

// Run hints from a stored text: absent for absent, empty or unparsable text
// (or a document that does not read), never an error.
std::optional<RunHints> decode_run_hints_json(std::optional<std::string_view> text);

}  // namespace hadrel::repos
