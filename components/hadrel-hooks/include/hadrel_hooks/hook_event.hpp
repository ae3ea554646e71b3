// The vocabulary of plugin hooks: the twelve hook events with their wire
// names, which of them have a runtime adapter, and the permission-mode words
// written into hook input. One name table serves every place an event is
// written. Pure; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace hadrel::hooks {

enum class HookEvent : std::uint8_t {
  PreToolUse = 0,
  PermissionRequest = 1,
  PostToolUse = 2,
  PreCompact = 3,
  PostCompact = 4,
  SessionStart = 5,
  SessionEnd = 6,
  UserPromptSubmit = 7,
  SubagentStart = 8,
  SubagentStop = 9,
  Stop = 10,
  Interrupt = 11,
};

inline constexpr std::size_t kHookEventCount = 12;

std::string_view hook_event_name(HookEvent event) noexcept;
std::optional<HookEvent> hook_event_from_name(std::string_view name) noexcept;

// PreToolUse, PostToolUse, SessionStart, UserPromptSubmit, Stop and Interrupt.
bool hook_event_has_adapter(HookEvent event) noexcept;

// The run's permission mode as hook input carries it.
enum class HookPermissionMode : std::uint8_t {
  default_mode = 0,
  accept_edits = 1,
  plan = 2,
  dont_ask = 3,
  bypass_permissions = 4,
};

// "default", "acceptEdits", "plan", "dontAsk", "bypassPermissions"; any value
// beyond "dontAsk" is written as "bypassPermissions".
std::string_view hook_permission_mode_name(HookPermissionMode mode) noexcept;

}  // namespace hadrel::hooks
