#include <hadrel_orchestration/run_manager/run_vocabulary.hpp>

#include <nlohmann/json.hpp>

namespace hadrel::orchestration {

std::string_view run_mode_text(RunMode mode) noexcept {
  switch (mode) {
    case RunMode::plan:
      return "plan";
    case RunMode::execute:
      return "execute";
    case RunMode::resume:
      return "resume";
  }
  return "execute";
}

std::optional<RunMode> run_mode_from_text(std::string_view text) noexcept {
  if (text == "plan") return RunMode::plan;
  if (text == "execute") return RunMode::execute;
  if (text == "resume") return RunMode::resume;
  return std::nullopt;
}

std::string_view wait_kind_text(WaitKind kind) noexcept {
  switch (kind) {
    case WaitKind::approval:
      return "approval";
    case WaitKind::user:
      return "user";
    case WaitKind::external:
      return "external";
  }
  return "approval";
}

RunStatus waiting_status_of(WaitKind kind) noexcept {
  switch (kind) {
    case WaitKind::approval:
      return RunStatus::waiting_approval;
    case WaitKind::user:
      return RunStatus::waiting_user;
    case WaitKind::external:
      return RunStatus::waiting_external;
  }
  return RunStatus::waiting_approval;
}

nlohmann::json cancel_reason_json(const CancelReason& reason) {
  switch (reason.kind) {
    case CancelReason::Kind::user_requested:
      return "userRequested";
    case CancelReason::Kind::replaced:
      return "replaced";
    case CancelReason::Kind::shutdown:
      return "shutdown";
    case CancelReason::Kind::other:
      return nlohmann::json{{"other", reason.other_text}};
  }
  return "userRequested";
}

}  // namespace hadrel::orchestration
