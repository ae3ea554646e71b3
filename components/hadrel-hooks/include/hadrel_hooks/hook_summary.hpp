// The inputs the tool dispatch builds for the two tool hook events and the
// summary a hook dispatch hands back to its caller. Pure; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include <hadrel_hooks/hook_event.hpp>
#include <hadrel_hooks/hook_runtime.hpp>

namespace hadrel::hooks {

// What the running turn contributes to every hook input.
struct HookRunContext {
  std::string session_id;
  std::string turn_id;
  std::optional<std::string> transcript_path;
  std::string cwd;
  std::string model;
  HookPermissionMode permission_mode = HookPermissionMode::default_mode;
};

// A tool call as the tool hook inputs describe it.
struct HookToolCall {
  std::string tool_name;
  nlohmann::json tool_input;
  std::string tool_use_id;
};

// The `tool_response` of PostToolUse.
struct HookToolResponse {
  std::string content;
  bool is_error = false;
  std::optional<std::string> error_origin;
  bool effects_committed = false;
};

// session_id, turn_id, transcript_path, cwd, hook_event_name, model,
// permission_mode, tool_name, tool_input[, tool_response], tool_use_id.
nlohmann::ordered_json build_pre_tool_use_input(const HookRunContext& context, const HookToolCall& call);
nlohmann::ordered_json build_post_tool_use_input(const HookRunContext& context, const HookToolCall& call,
                                                 const HookToolResponse& response);

struct HookDispatchSummary {
  std::vector<std::string> additional_contexts;
  std::vector<std::string> system_messages;
  std::vector<std::string> diagnostics;  // "plugin={} code={}"
  std::optional<std::string> block_reason;
  bool operator==(const HookDispatchSummary&) const = default;
};

// Non-empty texts only (after trimming); the first blocking reason; a runtime
// error becomes the block reason "{code}: {message}".
HookDispatchSummary summarize_hook_result(const HookRuntimeResult& result);

// The pending-note texts of a summary, in order: contexts as
// "[插件Hook上下文] {}", system messages as "[插件Hook通知] {}", diagnostics
// as "[插件Hook诊断] {}".
std::vector<std::string> hook_summary_notes(const HookDispatchSummary& summary);

}  // namespace hadrel::hooks
