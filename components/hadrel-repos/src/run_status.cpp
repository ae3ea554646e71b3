#include <hadrel_repos/run_status.hpp>

namespace hadrel::repos {

std::string_view run_status_text(RunStatus status) noexcept {
  switch (status) {
    case RunStatus::accepted: return "accepted";
    case RunStatus::queued: return "queued";
    case RunStatus::running: return "running";
    case RunStatus::waiting_approval: return "waiting_approval";
    case RunStatus::waiting_user: return "waiting_user";
    case RunStatus::waiting_external: return "waiting_external";
    case RunStatus::verifying: return "verifying";
    case RunStatus::cancel_requested: return "cancel_requested";
    case RunStatus::succeeded: return "succeeded";
    case RunStatus::failed: return "failed";
    case RunStatus::cancelled: return "cancelled";
    case RunStatus::timed_out: return "timed_out";
    case RunStatus::lost: return "lost";
    case RunStatus::needs_reconciliation: return "needs_reconciliation";
  }
  return "accepted";
}

std::optional<RunStatus> run_status_from_text(std::string_view text) noexcept {
  for (RunStatus status : kAllRunStatuses) {
    if (run_status_text(status) == text) return status;
  }
  return std::nullopt;
}

bool run_status_is_terminal(RunStatus status) noexcept {
  return static_cast<int>(status) >= static_cast<int>(RunStatus::succeeded);
}

bool run_status_is_waiting(RunStatus status) noexcept {
  return status == RunStatus::waiting_approval || status == RunStatus::waiting_user ||
         status == RunStatus::waiting_external;
}

bool run_transition_allowed(RunStatus from, RunStatus to) noexcept {
  if (from == to || run_status_is_terminal(from)) return false;
  const bool to_terminal = run_status_is_terminal(to);
  switch (from) {
    case RunStatus::accepted:
      return to == RunStatus::queued || to == RunStatus::running || to == RunStatus::cancel_requested ||
             (to_terminal && to != RunStatus::succeeded);
    case RunStatus::queued:
      return to == RunStatus::running || to == RunStatus::cancel_requested ||
             (to_terminal && to != RunStatus::succeeded);
    case RunStatus::running:
      return static_cast<int>(to) > static_cast<int>(RunStatus::running);
    case RunStatus::waiting_approval:
    case RunStatus::waiting_user:
    case RunStatus::waiting_external:
      return to == RunStatus::running || to == RunStatus::verifying || to == RunStatus::cancel_requested ||
             to_terminal;
    case RunStatus::verifying:
      return to == RunStatus::running || to_terminal;
    case RunStatus::cancel_requested:
      return to_terminal && to != RunStatus::succeeded;
    default:
      return false;
  }
}

std::string_view run_source_text(types::RunSource source) noexcept { return types::word_of(source); }

}  // namespace hadrel::repos
