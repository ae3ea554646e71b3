#include <hadrel_repos/run_hints.hpp>

#include <array>

#include "json_document_reading.hpp"
#include "workflow_refs_reading.hpp"

namespace hadrel::repos {
namespace run_hints_detail {

using json_reading::FieldSpec;
using json_reading::Json;

constexpr std::array<std::string_view, 2> kSearchModeWords = {"news", "docs"};
constexpr std::array<std::string_view, 4> kSearchRecencyWords = {"day", "week", "month", "any"};
constexpr std::array<std::string_view, 3> kPlanningPolicyWords = {"auto", "always", "never"};
constexpr std::array<std::string_view, 3> kPlanningDepthWords = {"direct", "brief", "deep"};
constexpr std::array<std::string_view, 2> kBrowserSurfaceWords = {"embedded", "chrome"};

// Declared order: also the element order of the array form.
constexpr FieldSpec kRunHintsFields[] = {
    {"showcase"},        {"requiresVision"},   {"preferredSkills"}, {"preferredMcpServers"},
    {"preferredSuites"}, {"preferredSuiteCommands"}, {"workflowTemplate"}, {"resume"},
    {"officeShortPath"}, {"searchBudget"},     {"searchMode"},      {"searchRecency"},
    {"reportViz"},       {"plainTextOk"},      {"planningPolicy"},  {"planningDepthHint"},
    {"browserSurface"}};

RunHints read_run_hints(const JsonDocument& doc, const Json& value) {
  using namespace json_reading;
  RunHints out;
  read_struct_fields(doc, value, "RunHints", kRunHintsFields, UnknownKeys::skip, [&](std::size_t field, const Json& v) {
    switch (field) {
      case 0:
        out.showcase = v.is_null() ? std::nullopt : std::optional(read_showcase_run_request(doc, v));
        break;
      case 1: out.requires_vision = read_optional_bool(v); break;
      case 2: out.preferred_skills = read_string_list(v); break;
      case 3: out.preferred_mcp_servers = read_string_list(v); break;
      case 4: out.preferred_suites = read_string_list(v); break;
      case 5: out.preferred_suite_commands = read_run_suite_commands(doc, v); break;
      case 6:
        out.workflow_template = v.is_null() ? std::nullopt : std::optional(read_run_workflow_template(doc, v));
        break;
      case 7: out.resume = read_bool(v); break;
      case 8: out.office_short_path = read_bool(v); break;
      case 9: out.search_budget = read_optional_u32(v); break;
      case 10: out.search_mode = read_optional_enum<SearchMode>(v, kSearchModeWords); break;
      case 11: out.search_recency = read_optional_enum<types::SearchRecency>(v, kSearchRecencyWords); break;
      case 12: out.report_viz = read_bool(v); break;
      case 13: out.plain_text_ok = read_bool(v); break;
      case 14: out.planning_policy = read_optional_enum<types::PlanningPolicy>(v, kPlanningPolicyWords); break;
      case 15: out.planning_depth_hint = read_optional_enum<types::PlanningDepth>(v, kPlanningDepthWords); break;
      case 16: out.browser_surface = read_optional_enum<BrowserSurface>(v, kBrowserSurfaceWords); break;
    }
  });
  return out;
}

std::string_view search_recency_word(types::SearchRecency value) {
  return kSearchRecencyWords[static_cast<std::size_t>(value)];
}

}  // namespace run_hints_detail

std::string_view word_of(SearchMode value) noexcept {
  return run_hints_detail::kSearchModeWords[static_cast<std::size_t>(value)];
}

std::string_view word_of(BrowserSurface value) noexcept {
  return run_hints_detail::kBrowserSurfaceWords[static_cast<std::size_t>(value)];
}

std::optional<RunHints> parse_run_hints_column(std::optional<std::string_view> column) {
  if (!column || column->empty()) return std::nullopt;
  auto hints = json_reading::read_text_document(*column, run_hints_detail::read_run_hints);
  if (!hints) return std::nullopt;
  return std::move(*hints);
}

JsonReadResult<RunHints> run_hints_from_json_value(const nlohmann::json& value) {
  return json_reading::read_value_document(value, run_hints_detail::read_run_hints);
}

void to_json(nlohmann::ordered_json& j, const RunHints& value) {
  using nlohmann::ordered_json;
  j = ordered_json::object();
  if (value.showcase) j["showcase"] = *value.showcase;
  if (value.requires_vision) j["requiresVision"] = *value.requires_vision;
  j["preferredSkills"] = value.preferred_skills;
  j["preferredMcpServers"] = value.preferred_mcp_servers;
  j["preferredSuites"] = value.preferred_suites;
  ordered_json commands = ordered_json::array();
  for (const auto& command : value.preferred_suite_commands) commands.push_back(command);
  j["preferredSuiteCommands"] = std::move(commands);
  j["workflowTemplate"] = value.workflow_template ? ordered_json(*value.workflow_template) : ordered_json(nullptr);
  j["resume"] = value.resume;
  j["officeShortPath"] = value.office_short_path;
  if (value.search_budget) j["searchBudget"] = *value.search_budget;
  if (value.search_mode) j["searchMode"] = word_of(*value.search_mode);
  if (value.search_recency) j["searchRecency"] = run_hints_detail::search_recency_word(*value.search_recency);
  j["reportViz"] = value.report_viz;
  j["plainTextOk"] = value.plain_text_ok;
  if (value.planning_policy) j["planningPolicy"] = types::word_of(*value.planning_policy);
  if (value.planning_depth_hint) j["planningDepthHint"] = types::word_of(*value.planning_depth_hint);
  if (value.browser_surface) j["browserSurface"] = word_of(*value.browser_surface);
}

nlohmann::ordered_json run_hints_to_json_value(const RunHints& hints) { return nlohmann::ordered_json(hints); }

std::string run_hints_to_json(const RunHints& hints) { return json_reading::dump_compact(run_hints_to_json_value(hints)); }

}  // namespace hadrel::repos
