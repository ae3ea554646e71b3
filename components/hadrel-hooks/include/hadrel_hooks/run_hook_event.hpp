// The record a run hook handler receives for one lifecycle event of a run,
// its compact JSON form, and the outcome a handler ends in.
// Plain values and pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace hadrel::hooks {

// The terminal part of an event that ends a run.
struct RunHookTerminal {
  std::string status;                  // "succeeded", "failed", "cancelled", "needs_reconciliation"
  std::optional<std::string> code{};
  std::optional<std::string> message{};
  bool operator==(const RunHookTerminal&) const = default;
};

struct RunHookEvent {
  std::uint32_t schema_version = 1;
  std::string hook_event_name;  // "RunStarted", "RunWaiting", ...
  std::string run_id;
  std::string session_id;
  std::string cwd;  // valid UTF-8
  std::string source;
  std::string permission_mode;
  std::int64_t timestamp = 0;  // milliseconds since the epoch, strictly increasing within a run
  std::optional<RunHookTerminal> terminal{};
  bool operator==(const RunHookEvent&) const = default;
};

// One compact object: schema_version, hook_event_name, run_id, session_id,
// cwd, source, permission_mode, timestamp, then `terminal` (status, then code
// and message when present) only for a terminal event. Invalid UTF-8 in a
// text is replaced by U+FFFD.
std::string serialize_run_hook_event(const RunHookEvent& event);

// How one handler ended; nothing of it reaches the run.
struct RunHookOutcome {
  std::string event;
  std::string handler_type;  // "command", "http" or "internal"
  bool ok = false;
  std::optional<std::uint16_t> status{};
  std::string stdout_text{};
  std::string stderr_text{};
  std::optional<std::string> error{};
  bool operator==(const RunHookOutcome&) const = default;
};

}  // namespace hadrel::hooks
