#include <hadrel_hooks/hook_event.hpp>

#include <array>

namespace hadrel::hooks {
namespace hook_event_detail {

constexpr std::array<std::string_view, kHookEventCount> kEventNames = {
    "PreToolUse",   "PermissionRequest", "PostToolUse",   "PreCompact",   "PostCompact", "SessionStart",
    "SessionEnd",   "UserPromptSubmit",  "SubagentStart", "SubagentStop", "Stop",        "Interrupt"};

}  // namespace hook_event_detail

std::string_view hook_event_name(HookEvent event) noexcept {
  const auto index = static_cast<std::size_t>(event);
  return index < kHookEventCount ? hook_event_detail::kEventNames[index] : std::string_view{};
}

std::optional<HookEvent> hook_event_from_name(std::string_view name) noexcept {
  for (std::size_t i = 0; i < kHookEventCount; ++i) {
    if (hook_event_detail::kEventNames[i] == name) return static_cast<HookEvent>(i);
  }
  return std::nullopt;
}

bool hook_event_has_adapter(HookEvent event) noexcept {
  switch (event) {
    case HookEvent::PreToolUse:
    case HookEvent::PostToolUse:
    case HookEvent::SessionStart:
    case HookEvent::UserPromptSubmit:
    case HookEvent::Stop:
    case HookEvent::Interrupt:
      return true;
    default:
      return false;
  }
}

std::string_view hook_permission_mode_name(HookPermissionMode mode) noexcept {
  switch (mode) {
    case HookPermissionMode::default_mode:
      return "default";
    case HookPermissionMode::accept_edits:
      return "acceptEdits";
    case HookPermissionMode::plan:
      return "plan";
    case HookPermissionMode::dont_ask:
      return "dontAsk";
    default:
      return "bypassPermissions";
  }
}

}  // namespace hadrel::hooks
