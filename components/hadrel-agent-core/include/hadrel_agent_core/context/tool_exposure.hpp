// Tool exposure: which of a run's registered tools one model request offers.
// A mode filter always applies; with tool deferral on, only the core tools and
// the tools the situation calls for are offered, and every other tool stays
// reachable through tool search, which activates it for the rest of the run.
// Activations live in the token-economy state. Pure apart from that state and
// the environment switches; thread-safe.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include <hadrel_llm/llm_types.hpp>
#include <hadrel_repos/message_record.hpp>

namespace hadrel::agent_core {

inline constexpr std::array<std::string_view, 16> kCoreExposedToolNames = {
    "read_file", "write_file",   "apply_edit",  "list_dir",   "grep_files",  "glob_files",
    "run_command", "job_output", "ask_user",    "use_skill",  "update_plan", "web_search",
    "get_location", "tool_search", "search_mcp_tool", "use_mcp_tool"};

// HADREL_TOOL_DEFER: set and not blank, "1", "on", "yes", "true" (trimmed, any
// ASCII case) switch deferral on and every other word off; unset or blank, it
// is on outside the international edition.
bool tool_defer_enabled(std::optional<std::string_view> value, bool intl_edition);
bool tool_defer_enabled();

// The switches of one exposure, read from the environment at each use.
struct ExposureSwitches {
  bool defer = false;
  bool fetch_direct = true;       // HADREL_TOOL_FETCH_DIRECT, on unless "0", "no", "off", "false"
  bool output_retrieve = false;   // HADREL_TOOL_OUTPUT_RETRIEVE
  static ExposureSwitches from_environment();
};

// The text is lower-cased (ASCII) and cut at white space and at
// " ' ) , ; < > ] ` 。 ，; true when some token ends with `suffix`.
bool text_has_token_ending_with(std::string_view text, std::string_view suffix);

// Names of five or more bytes beginning "mcp__".
bool is_mcp_tool_name(std::string_view name) noexcept;
bool is_core_exposed_tool_name(std::string_view name, bool plan_mode) noexcept;

// The indices of the user-authored messages, in order.
std::vector<std::size_t> user_message_indices(std::span<const repos::MessageRecord> messages);

// The newest user-authored message's text, then on new lines the paths and
// names of its attachments that the text does not already name (ignoring
// ASCII case); empty when there is no user-authored message.
std::string latest_user_request_text(std::span<const repos::MessageRecord> messages);

// The names from `names` called by assistant messages in [begin, end) whose
// call is answered in that range by a tool result not marked as an error;
// byte order, each once.
std::vector<std::string> tools_answered_in_range(std::span<const repos::MessageRecord> messages, std::size_t begin,
                                                 std::size_t end, std::span<const std::string_view> names);

// The capability ids the product assigns to a built-in tool name.
std::vector<std::string> builtin_capability_ids(std::string_view tool_name);

// Property names and descriptions of an input schema through "properties",
// "items" and definitions, at most 8 levels deep, 256 entries and 4,095 bytes.
std::string collect_schema_text(const nlohmann::json& schema);

// The definitions offered in the request, in their input order.
std::vector<llm::LlmToolDef> apply_tool_exposure(std::vector<llm::LlmToolDef> definitions,
                                                 std::span<const std::string> registered_names,
                                                 std::string_view latest_user_request, bool computer_use_active,
                                                 std::string_view run_id, std::string_view run_mode,
                                                 const ExposureSwitches& switches);

// Removes "task", "update_todos", "set_run_plan" and, in plan mode, "update_plan".
std::vector<llm::LlmToolDef> strip_mode_excluded_tools(std::vector<llm::LlmToolDef> definitions,
                                                       std::string_view run_mode);

// What the run's session has running in the background.
struct TurnSituationCounts {
  std::size_t running_jobs = 0;
  std::size_t running_subagents = 0;
};

// Activates the deferred tools the turn's situation calls for (office files
// named again after a successful office tool, running jobs or sub-agents,
// images in play). Nothing when deferral is off.
void expose_turn_situation_tools(std::string_view run_id, std::span<const repos::MessageRecord> messages,
                                 const TurnSituationCounts& counts, bool defer);

}  // namespace hadrel::agent_core
