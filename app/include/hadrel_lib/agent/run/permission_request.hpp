// Whether one tool call runs: the internal tool hooks and plugin hooks before
// the decision, the run's unattended policy and mode, the rules the user
// stored, the session's grants and the call's own permission profile give
// allow, deny (with the text the model reads) or ask; asking publishes an
// explained approval card and waits for the user, whose "for this session" or
// "always" answer is stored as a rule.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include <hadrel_hooks/hook_summary.hpp>
#include <hadrel_lib/agent/run/approval_wait.hpp>
#include <hadrel_lib/agent/run/permission_decision.hpp>
#include <hadrel_lib/agent/run/run_task_state.hpp>
#include <hadrel_lib/agent/run/tool_call_classification.hpp>

namespace hadrel::app::agent_run {

struct PermissionAllowed {};
struct PermissionDenied {
  std::string text;
};
struct PermissionCancelled {};
using PermissionStageResult = std::variant<PermissionAllowed, PermissionDenied, PermissionCancelled>;

struct PermissionStageInput {
  llm::LlmToolCall call;
  CallPermission permission;
  hooks::HookDispatchSummary plugin_hooks;     // the PreToolUse summary (its notes were already added)
  std::optional<ToolHookOutcome> tool_hook;    // the internal "before" hook that matched, if any
  ApprovalWaitTimeouts timeouts;
};

boost::asio::awaitable<PermissionStageResult> decide_permission(RegularTaskState& state,
                                                                std::shared_ptr<const PermissionStageInput> input);

// --- Pieces with their own tests ---

// Reads "temperature" (clamped to 0..2), "max_tokens" or else "maxTokens" (a
// non-negative integer; 0 becomes 1; at most 128000) and "top_p" or else
// "topP" (clamped to 0..1); none when none of them is present.
std::optional<nlohmann::json> sampling_overrides_from(const nlohmann::json& parameters);

// The "<key>\0<path>" and "*\0<path>" entries of a refusal, or "<key>\0tool:<name>" without paths.
std::string denied_target_entry(std::string_view first, std::string_view second);
// The first path refused earlier in the run.
std::optional<std::string> find_denied_target(const std::set<std::string>& denied, std::string_view permission_key,
                                              const std::vector<std::string>& paths);

// The model's explanation of a request.
struct PermissionExplanation {
  std::string title;  // at most 32 characters
  std::string body;   // at most 200 characters
  std::vector<std::string> impact;
};

// Whether the card alone is not enough and the model is asked to explain.
bool wants_model_explanation(std::string_view card_title, std::string_view tool_name,
                             const std::optional<std::string>& command);

// The JSON object between the first "{" and the last "}", read as an
// explanation; none when unusable or when it urges the user to approve.
std::optional<PermissionExplanation> read_permission_explanation(std::string_view answer);

// The system prompt by language ("zh" when the tag is absent) and the user text.
std::string explanation_system_prompt(const std::optional<std::string>& language_tag);
struct ExplanationFacts {
  std::string tool_name;
  std::uint8_t risk_tier = 0;
  std::optional<agent_core::ApprovalCard> card;
  std::optional<std::string> task_excerpt;
  std::optional<std::string> command;
  std::optional<std::string> path;
  std::optional<std::string> cwd;
};
std::string explanation_user_text(const ExplanationFacts& facts);

}  // namespace hadrel::app::agent_run
