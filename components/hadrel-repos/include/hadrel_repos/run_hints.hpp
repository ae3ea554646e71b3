// Run hints: how the user wants a run carried out (search and planning hints,
// browser surface, vision and output flags, preferred skills, MCP servers and
// suites, a showcase run or a workflow template). Stored in the `run_hints`
// columns of messages and scheduled tasks and received with run starts.
// Plain values and pure functions; thread-safe.
#pragma once

#include <hadrel_repos/json_document_reader.hpp>
#include <hadrel_repos/workflow_refs.hpp>
#include <hadrel_types/shared_enums.hpp>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hadrel::repos {

enum class SearchMode { news, docs };
enum class BrowserSurface { embedded, chrome };

std::string_view word_of(SearchMode value) noexcept;      // "news", "docs"
std::string_view word_of(BrowserSurface value) noexcept;  // "embedded", "chrome"

// Members in the order of the stored JSON object.
struct RunHints {
  std::optional<ShowcaseRunRequest> showcase{};
  std::optional<bool> requires_vision{};                    // "requiresVision"
  std::vector<std::string> preferred_skills{};              // "preferredSkills"
  std::vector<std::string> preferred_mcp_servers{};         // "preferredMcpServers"
  std::vector<std::string> preferred_suites{};              // "preferredSuites"
  std::vector<RunSuiteCommand> preferred_suite_commands{};  // "preferredSuiteCommands"
  std::optional<RunWorkflowTemplate> workflow_template{};   // "workflowTemplate"
  bool resume = false;
  bool office_short_path = false;                             // "officeShortPath"
  std::optional<std::uint32_t> search_budget{};               // "searchBudget"; 0 is a value
  std::optional<SearchMode> search_mode{};                    // "searchMode"
  std::optional<types::SearchRecency> search_recency{};       // "searchRecency"
  bool report_viz = false;                                    // "reportViz"
  bool plain_text_ok = false;                                 // "plainTextOk"
  std::optional<types::PlanningPolicy> planning_policy{};     // "planningPolicy"
  std::optional<types::PlanningDepth> planning_depth_hint{};  // "planningDepthHint"
  std::optional<BrowserSurface> browser_surface{};            // "browserSurface"

  bool operator==(const RunHints&) const = default;
};

// The stored column: NULL, empty text and any document that does not read
// (the whole document, not the offending key) give no hints. Never fails.
std::optional<RunHints> parse_run_hints_column(std::optional<std::string_view> column);

// Hints inside a request, read strictly; the first error is returned. The
// caller treats a missing member and `null` as no hints and passes only other
// values.
JsonReadResult<RunHints> run_hints_from_json_value(const nlohmann::json& value);

// The stored form: one compact object, keys in declared order; showcase,
// requiresVision, searchBudget, the search words, the planning words and the
// browser surface only when present; workflowTemplate null when absent.
std::string run_hints_to_json(const RunHints& hints);
// The same form as a value, for hints placed inside a larger object.
nlohmann::ordered_json run_hints_to_json_value(const RunHints& hints);
void to_json(nlohmann::ordered_json& j, const RunHints& hints);

}  // namespace hadrel::repos
