// The run state machine: the fourteen statuses of a run, their stored texts and
// the table of legal changes. Pure functions; all are thread-safe.
#pragma once

#include <hadrel_types/shared_enums.hpp>

#include <array>
#include <optional>
#include <string_view>

namespace hadrel::repos {

// Declaration order is the stored order that the transition table relies on.
enum class RunStatus {
  accepted,
  queued,
  running,
  waiting_approval,
  waiting_user,
  waiting_external,
  verifying,
  cancel_requested,
  succeeded,
  failed,
  cancelled,
  timed_out,
  lost,
  needs_reconciliation,
};

inline constexpr std::array<RunStatus, 14> kAllRunStatuses = {
    RunStatus::accepted,         RunStatus::queued,       RunStatus::running,
    RunStatus::waiting_approval, RunStatus::waiting_user, RunStatus::waiting_external,
    RunStatus::verifying,        RunStatus::cancel_requested, RunStatus::succeeded,
    RunStatus::failed,           RunStatus::cancelled,    RunStatus::timed_out,
    RunStatus::lost,             RunStatus::needs_reconciliation,
};

// The stored text, e.g. "waiting_user".
std::string_view run_status_text(RunStatus status) noexcept;

// Exact match against the stored texts (case counts, no trimming).
std::optional<RunStatus> run_status_from_text(std::string_view text) noexcept;

// succeeded, failed, cancelled, timed_out, lost, needs_reconciliation.
bool run_status_is_terminal(RunStatus status) noexcept;

// waiting_approval, waiting_user, waiting_external.
bool run_status_is_waiting(RunStatus status) noexcept;

// True when `from` may change into a different status `to`. Same-status and
// from-terminal requests are not changes and are answered false here; the
// compare-and-set treats them as no-ops before consulting this table.
bool run_transition_allowed(RunStatus from, RunStatus to) noexcept;

// The stored text of a run source: "local", "scheduler", "channel", ...
std::string_view run_source_text(types::RunSource source) noexcept;

}  // namespace hadrel::repos
