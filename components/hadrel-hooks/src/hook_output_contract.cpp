#include <algorithm>
#include <array>

#include <fmt/format.h>

#include <hadrel_hooks/hook_runtime.hpp>
#include <hadrel_util/text.hpp>

namespace hadrel::hooks {
namespace hook_contract_detail {

using nlohmann::json;
using Kind = HookViolation::Kind;

std::unexpected<HookViolation> violation(Kind kind, std::string detail) {
  return std::unexpected(HookViolation{kind, std::move(detail)});
}

bool contains_null(const json& value) {
  if (value.is_null()) return true;
  if (value.is_object() || value.is_array()) {
    return std::any_of(value.begin(), value.end(), [](const json& child) { return contains_null(child); });
  }
  return false;
}

std::vector<std::string_view> top_level_keys(HookEvent event) {
  switch (event) {
    case HookEvent::PreToolUse:
    case HookEvent::PostToolUse:
    case HookEvent::UserPromptSubmit:
      return {"continue", "decision", "hookSpecificOutput", "reason", "stopReason", "suppressOutput", "systemMessage"};
    case HookEvent::SessionStart:
      return {"continue", "hookSpecificOutput", "stopReason", "suppressOutput", "systemMessage"};
    case HookEvent::Stop:
      return {"continue", "decision", "reason", "stopReason", "suppressOutput", "systemMessage"};
    case HookEvent::Interrupt:
      return {"systemMessage"};
    default:
      return {};
  }
}

std::vector<std::string_view> specific_keys(HookEvent event) {
  switch (event) {
    case HookEvent::PreToolUse:
      return {"hookEventName", "additionalContext", "permissionDecision", "permissionDecisionReason", "updatedInput"};
    case HookEvent::PostToolUse:
      return {"hookEventName", "additionalContext", "updatedMCPToolOutput"};
    case HookEvent::SessionStart:
    case HookEvent::UserPromptSubmit:
      return {"hookEventName", "additionalContext"};
    default:
      return {};
  }
}

bool listed(const std::vector<std::string_view>& keys, std::string_view key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

bool takes_additional_context(HookEvent event) {
  return event == HookEvent::PreToolUse || event == HookEvent::PostToolUse || event == HookEvent::SessionStart ||
         event == HookEvent::UserPromptSubmit;
}

bool non_empty(const std::optional<std::string>& text) { return text && !util::is_blank(*text); }

std::expected<HookOutcome, HookViolation> interpret_structured(HookEvent event, const json& value) {
  const std::string event_name(hook_event_name(event));
  if (!value.is_object()) return violation(Kind::json, "structured output must be an object");
  if (contains_null(value)) return violation(Kind::malformed, "explicit null is not valid in a Codex structured hook output");
  if (!hook_event_has_adapter(event)) return violation(Kind::unsupported, fmt::format("structured output for unplanned event {}", event_name));
  const auto allowed = top_level_keys(event);
  for (const auto& [key, member] : value.items()) {
    if (!listed(allowed, key)) {
      return violation(Kind::malformed, fmt::format("field {} is not in the frozen {} output schema", key, event_name));
    }
  }
  const json* specific_object = nullptr;
  if (auto found = value.find("hookSpecificOutput"); found != value.end()) {
    if (!found->is_object()) return violation(Kind::malformed, "hookSpecificOutput must be an object");
    const auto specific_allowed = specific_keys(event);
    for (const auto& [key, member] : found->items()) {
      if (!listed(specific_allowed, key)) {
        return violation(Kind::malformed,
                         fmt::format("hookSpecificOutput.{} is not in the frozen {} output schema", key, event_name));
      }
    }
    specific_object = &*found;
  }
  auto universal = read_universal_output(value);
  if (!universal) return violation(Kind::json, universal.error());
  SpecificOutput specific;
  if (specific_object != nullptr) {
    auto read = read_specific_output(*specific_object);
    if (!read) return violation(Kind::json, read.error());
    specific = std::move(*read);
  }
  if (universal->continue_run == false) return violation(Kind::unsupported, "continue:false");
  if (universal->stop_reason) return violation(Kind::unsupported, "stopReason");
  if (universal->suppress_output == true) return violation(Kind::unsupported, "suppressOutput:true");
  if (specific_object != nullptr && specific.hook_event_name != event_name) {
    return violation(Kind::malformed, "hookSpecificOutput.hookEventName does not match dispatched event");
  }
  if (specific.updated_input) return violation(Kind::unsupported, "updatedInput");
  if (specific.updated_mcp_tool_output) {
    return violation(Kind::unsupported, "updatedMCPToolOutput would replace canonical tool output");
  }

  HookOutcome outcome;
  std::optional<std::string> specific_block;
  if (specific.permission_decision) {
    const std::string& word = *specific.permission_decision;
    if (word == "allow" && event == HookEvent::PreToolUse) {
      // No objection; the permission decision still runs.
    } else if (word == "deny") {
      if (!non_empty(specific.permission_decision_reason)) {
        return violation(Kind::malformed, "permissionDecision:deny requires permissionDecisionReason");
      }
      specific_block = specific.permission_decision_reason;
    } else {
      return violation(Kind::unsupported, fmt::format("permissionDecision:{}", word));
    }
  } else if (specific.permission_decision_reason) {
    return violation(Kind::malformed, "permissionDecisionReason without permissionDecision");
  }
  std::optional<std::string> legacy_block;
  if (universal->decision) {
    const std::string& word = *universal->decision;
    if (word == "approve" && event == HookEvent::PreToolUse) {
    } else if (word == "block" && event == HookEvent::PreToolUse) {
      if (!non_empty(universal->reason)) return violation(Kind::malformed, "decision:block requires reason");
      legacy_block = universal->reason;
    } else {
      return violation(Kind::unsupported, fmt::format("{} decision:{}", event_name, word));
    }
  } else if (universal->reason) {
    return violation(Kind::malformed, "reason without decision");
  }
  if (universal->decision && specific.permission_decision) {
    const bool agree = (*universal->decision == "approve" && *specific.permission_decision == "allow") ||
                       (*universal->decision == "block" && *specific.permission_decision == "deny" &&
                        legacy_block == specific_block);
    if (!agree) return violation(Kind::malformed, "conflicting legacy and hookSpecificOutput PreToolUse decisions");
  }
  if (specific.additional_context && !takes_additional_context(event)) {
    return violation(Kind::unsupported, fmt::format("additionalContext for {}", event_name));
  }
  outcome.block_reason = specific_block ? specific_block : legacy_block;
  outcome.system_message = universal->system_message;
  outcome.additional_context = specific.additional_context;
  return outcome;
}

}  // namespace hook_contract_detail

std::string HookViolation::text() const {
  switch (kind) {
    case Kind::json:
      return fmt::format("invalid JSON: {}", detail);
    case Kind::unsupported:
      return fmt::format("unsupported Codex hook contract: {}", detail);
    case Kind::malformed:
      break;
  }
  return detail;
}

std::expected<HookOutcome, HookViolation> interpret_handler_output(HookEvent event, int exit_code,
                                                                   std::string_view stdout_text,
                                                                   std::string_view stderr_text) {
  using namespace hook_contract_detail;
  const std::string event_name(hook_event_name(event));
  if (exit_code == 0) {
    const std::string_view out = util::trim_unicode(stdout_text);
    if (out.empty()) return HookOutcome{};
    if (out.front() == '{' || out.front() == '[') {
      json value;
      try {
        value = json::parse(out);
      } catch (const json::parse_error& error) {
        return violation(Kind::json, error.what());
      }
      return interpret_structured(event, value);
    }
    if (event == HookEvent::SessionStart || event == HookEvent::UserPromptSubmit) {
      HookOutcome outcome;
      outcome.additional_context = std::string(out);
      return outcome;
    }
    if (event == HookEvent::PostToolUse) return HookOutcome{};
    return violation(Kind::json, fmt::format("non-JSON stdout is not valid for {}", event_name));
  }
  if (exit_code == 2 && event == HookEvent::PreToolUse) {
    const std::string_view reason = util::trim_unicode(stderr_text);
    if (reason.empty()) return violation(Kind::malformed, "PreToolUse exit 2 requires a non-empty stderr reason");
    HookOutcome outcome;
    outcome.block_reason = std::string(reason);
    return outcome;
  }
  if (exit_code == 2 && event == HookEvent::Stop) {
    return violation(Kind::unsupported, "Stop exit 2 continuation is unsupported by the Tolvane host");
  }
  if (event == HookEvent::Interrupt) {
    return violation(Kind::malformed, fmt::format("Interrupt handler execution failed with exit code {}", exit_code));
  }
  return violation(Kind::malformed, fmt::format("hook execution failed with exit code {}", exit_code));
}

}  // namespace hadrel::hooks
