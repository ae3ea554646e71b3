// The small fixed questions the dispatch asks about every tool call: what it
// is doing for the user (its activity label), whether it is effectful or
// bookkeeping, which registered tool answers a name, whether it may run in a
// parallel batch, what the user may see of its arguments; and the internal
// tool-hook rules of the run that several of these consult. Pure; thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include <hadrel_llm/llm_types.hpp>
#include <hadrel_repos/run_hooks_settings.hpp>
#include <hadrel_tools_core/types/tool_registry.hpp>

namespace hadrel::app::agent_run {

// "planning", "verifying", "generating", "finalizing", "waiting_user" or "executing".
std::string_view activity_label(std::string_view tool_name) noexcept;

bool is_effectful(std::string_view tool_name) noexcept;
bool is_bookkeeping(std::string_view tool_name) noexcept;
bool is_media_kind(std::string_view word) noexcept;
// Never run in a parallel batch.
bool is_control_tool(std::string_view tool_name) noexcept;
// task, think, finish, set_goal, ask_user, update_plan, update_todos, present_plan.
bool is_orchestration_tool(std::string_view tool_name) noexcept;

// The first tool of the registry (in order) whose definition name equals the
// name; `doc_to_images` and `office_export_pdf` are answered by `file_convert`.
tools_core::ToolHandle find_tool(const tools_core::ToolRegistry& registry, std::string_view name);

// What a matched internal tool hook says.
struct ToolHookOutcome {
  std::string decision;  // "deny", "approve", "notice", or another word
  std::optional<std::string> message;
  std::optional<nlohmann::json> parameters;
};

// The first enabled rule of the phase ("before" or "after") whose tool
// pattern matches the tool name and whose `contains` text (if any) occurs in
// `text` (the arguments before, the result after); "deny" rules win over
// "approve", then "notice", then "params", then any other action.
std::optional<ToolHookOutcome> match_tool_hook(const std::vector<repos::ToolHookRule>& rules, std::string_view phase,
                                               std::string_view tool_name, std::string_view text);

// Whether some enabled rule of the phase names the tool.
bool tool_hook_configured(const std::vector<repos::ToolHookRule>& rules, std::string_view phase,
                          std::string_view tool_name);

// Not a call written as text ("txt_" id), not a control tool, registered,
// read-only and parallel-safe and not destructive, and no internal hook
// after it or matching before it.
bool parallel_eligible(const tools_core::ToolRegistry& registry, const std::vector<repos::ToolHookRule>& rules,
                       const llm::LlmToolCall& call);

inline constexpr std::size_t kArgumentPreviewLimit = 8192;

// The text the tool_call event shows as the call's arguments: typed input
// of act_ui and the content of write_file are replaced by their sizes, and
// a text over 8192 bytes becomes a summary object.
std::string argument_preview(std::string_view tool_name, std::string_view argument_text);

// Appends a non-empty text unless an equal one is present.
void add_unique(std::vector<std::string>& list, std::string text);
// While the list holds fewer than 8 entries, appends the text cut to 300 characters.
void add_note(std::vector<std::string>& list, std::string_view text);

// docx, xlsx, pptx, pdf.
inline constexpr std::array<std::string_view, 4> kDeliverableKinds = {"docx", "xlsx", "pptx", "pdf"};
struct DeliverableExpectation {
  std::string kind;
  std::vector<std::string> paths;
};
// Adds an empty expectation for the kind unless one with that name exists.
void expect_deliverable(std::vector<DeliverableExpectation>& list, std::size_t kind_index);

// False only when the map holds the key with both the same comparison texts.
bool changed_since(const std::map<std::string, std::pair<std::string, std::string>>& seen, const std::string& key,
                   const std::pair<std::string, std::string>& texts);

// Whether a late answer still belongs to the current batch.
struct PendingBatch {
  std::string owner_token;
  std::vector<std::string> pending_call_ids;
};
struct PendingMatch {
  enum class Kind : std::uint8_t { stale, not_pending, matched };
  Kind kind = Kind::stale;
  std::vector<std::string> texts;
  std::string owner_token;
};
PendingMatch match_pending(const PendingBatch& batch, std::string_view owner_token, std::string_view call_id,
                           std::vector<std::string> texts);

}  // namespace hadrel::app::agent_run
