// The words a run manager speaks besides the run status: run modes, the kinds
// of waits and the reasons a run is cancelled. Plain values; thread-compatible.
#pragma once

#include <hadrel_repos/run_status.hpp>
#include <hadrel_types/shared_enums.hpp>

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace hadrel::orchestration {

using repos::RunStatus;
using types::RunSource;

enum class RunMode { plan, execute, resume };

// "plan", "execute", "resume".
std::string_view run_mode_text(RunMode mode) noexcept;
// Exact match of the three texts.
std::optional<RunMode> run_mode_from_text(std::string_view text) noexcept;

// A wait of kind k moves the run to waiting_approval, waiting_user or waiting_external.
enum class WaitKind { approval, user, external };

// "approval", "user", "external".
std::string_view wait_kind_text(WaitKind kind) noexcept;
RunStatus waiting_status_of(WaitKind kind) noexcept;

struct CancelReason {
  enum class Kind { user_requested, replaced, shutdown, other };
  Kind kind = Kind::user_requested;
  std::string other_text;  // only for Kind::other

  static CancelReason user_requested() { return {Kind::user_requested, {}}; }
  static CancelReason replaced() { return {Kind::replaced, {}}; }
  static CancelReason shutdown() { return {Kind::shutdown, {}}; }
  static CancelReason other(std::string text) { return {Kind::other, std::move(text)}; }

  bool operator==(const CancelReason&) const = default;
};

// "userRequested", "replaced", "shutdown", or {"other": text}.
nlohmann::json cancel_reason_json(const CancelReason& reason);

}  // namespace hadrel::orchestration
