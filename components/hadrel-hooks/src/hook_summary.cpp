#include <hadrel_hooks/hook_summary.hpp>

#include <fmt/format.h>

#include <hadrel_util/text.hpp>

namespace hadrel::hooks {
namespace hook_summary_detail {

nlohmann::ordered_json tool_input_head(const HookRunContext& context, HookEvent event, const HookToolCall& call) {
  nlohmann::ordered_json input = nlohmann::ordered_json::object();
  input["session_id"] = context.session_id;
  input["turn_id"] = context.turn_id;
  input["transcript_path"] = context.transcript_path ? nlohmann::ordered_json(*context.transcript_path)
                                                     : nlohmann::ordered_json(nullptr);
  input["cwd"] = context.cwd;
  input["hook_event_name"] = hook_event_name(event);
  input["model"] = context.model;
  input["permission_mode"] = hook_permission_mode_name(context.permission_mode);
  input["tool_name"] = call.tool_name;
  input["tool_input"] = nlohmann::ordered_json::parse(call.tool_input.dump());
  return input;
}

bool non_empty(const std::optional<std::string>& text) { return text && !util::is_blank(*text); }

}  // namespace hook_summary_detail

nlohmann::ordered_json build_pre_tool_use_input(const HookRunContext& context, const HookToolCall& call) {
  auto input = hook_summary_detail::tool_input_head(context, HookEvent::PreToolUse, call);
  input["tool_use_id"] = call.tool_use_id;
  return input;
}

nlohmann::ordered_json build_post_tool_use_input(const HookRunContext& context, const HookToolCall& call,
                                                 const HookToolResponse& response) {
  auto input = hook_summary_detail::tool_input_head(context, HookEvent::PostToolUse, call);
  nlohmann::ordered_json tool_response = nlohmann::ordered_json::object();
  tool_response["content"] = response.content;
  tool_response["is_error"] = response.is_error;
  tool_response["error_origin"] =
      response.error_origin ? nlohmann::ordered_json(*response.error_origin) : nlohmann::ordered_json(nullptr);
  tool_response["effects_committed"] = response.effects_committed;
  input["tool_response"] = std::move(tool_response);
  input["tool_use_id"] = call.tool_use_id;
  return input;
}

HookDispatchSummary summarize_hook_result(const HookRuntimeResult& result) {
  using hook_summary_detail::non_empty;
  HookDispatchSummary summary;
  if (!result) {
    summary.block_reason = fmt::format("{}: {}", result.error().code, result.error().message);
    return summary;
  }
  for (const auto& outcome : result->outcomes) {
    if (non_empty(outcome.additional_context)) summary.additional_contexts.push_back(*outcome.additional_context);
    if (non_empty(outcome.system_message)) summary.system_messages.push_back(*outcome.system_message);
    if (!summary.block_reason && non_empty(outcome.block_reason)) summary.block_reason = outcome.block_reason;
  }
  for (const auto& diagnostic : result->diagnostics) {
    summary.diagnostics.push_back(fmt::format("plugin={} code={}", diagnostic.plugin_id, diagnostic.code));
  }
  return summary;
}

std::vector<std::string> hook_summary_notes(const HookDispatchSummary& summary) {
  std::vector<std::string> notes;
  for (const auto& text : summary.additional_contexts) notes.push_back(fmt::format("[插件Hook上下文] {}", text));
  for (const auto& text : summary.system_messages) notes.push_back(fmt::format("[插件Hook通知] {}", text));
  for (const auto& text : summary.diagnostics) notes.push_back(fmt::format("[插件Hook诊断] {}", text));
  return notes;
}

}  // namespace hadrel::hooks
