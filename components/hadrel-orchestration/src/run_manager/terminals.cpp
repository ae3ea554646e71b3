#include <hadrel_orchestration/run_manager/terminals.hpp>

#include <fmt/format.h>

namespace hadrel::orchestration {

RunTerminalOutcome RunTerminalOutcome::succeeded(TokenUsage usage) {
  RunTerminalOutcome o;
  o.kind_ = Kind::succeeded;
  o.usage_ = usage;
  return o;
}

RunTerminalOutcome RunTerminalOutcome::cancelled(CancelReason reason) {
  RunTerminalOutcome o;
  o.kind_ = Kind::cancelled;
  o.reason_ = std::move(reason);
  return o;
}

RunTerminalOutcome RunTerminalOutcome::failed(std::string code, std::string message) {
  RunTerminalOutcome o;
  o.kind_ = Kind::failed;
  o.code_ = std::move(code);
  o.message_ = std::move(message);
  return o;
}

RunTerminalOutcome RunTerminalOutcome::needs_reconciliation(std::string code, std::string reason) {
  RunTerminalOutcome o;
  o.kind_ = Kind::needs_reconciliation;
  o.code_ = std::move(code);
  o.message_ = std::move(reason);
  return o;
}

RunStatus RunTerminalOutcome::terminal_status() const noexcept {
  switch (kind_) {
    case Kind::succeeded:
      return RunStatus::succeeded;
    case Kind::cancelled:
      return RunStatus::cancelled;
    case Kind::failed:
      return RunStatus::failed;
    case Kind::needs_reconciliation:
      return RunStatus::needs_reconciliation;
  }
  return RunStatus::failed;
}

nlohmann::json RunTerminalOutcome::journal_payload() const {
  switch (kind_) {
    case Kind::succeeded:
      return {{"usage",
               {{"promptTokens", usage_.prompt}, {"completionTokens", usage_.completion}, {"totalTokens", usage_.total}}}};
    case Kind::cancelled:
      return {{"reason", cancel_reason_json(reason_)}};
    case Kind::failed:
      return {{"code", code_}, {"message", message_}};
    case Kind::needs_reconciliation:
      return {{"code", code_}, {"reason", message_}};
  }
  return nlohmann::json::object();
}

RunWorkerOutcome RunWorkerOutcome::succeeded(TokenUsage usage) {
  RunWorkerOutcome o;
  o.kind_ = Kind::succeeded;
  o.usage_ = usage;
  return o;
}

RunWorkerOutcome RunWorkerOutcome::waiting(std::string wait_id, WaitKind kind, nlohmann::json data) {
  RunWorkerOutcome o;
  o.kind_ = Kind::waiting;
  o.wait_id_ = std::move(wait_id);
  o.wait_kind_ = kind;
  o.wait_data_ = std::move(data);
  return o;
}

RunWorkerOutcome RunWorkerOutcome::cancelled(CancelReason reason) {
  RunWorkerOutcome o;
  o.kind_ = Kind::cancelled;
  o.reason_ = std::move(reason);
  return o;
}

RunWorkerOutcome RunWorkerOutcome::failed(std::string code, std::string message, std::optional<std::string> category,
                                          std::optional<std::string> detail, bool retryable) {
  RunWorkerOutcome o;
  o.kind_ = Kind::failed;
  o.code_ = std::move(code);
  o.message_ = std::move(message);
  o.category_ = std::move(category);
  o.detail_ = std::move(detail);
  o.flag_ = retryable;
  return o;
}

RunWorkerOutcome RunWorkerOutcome::needs_reconciliation(std::string code, std::string reason, bool incomplete_work) {
  RunWorkerOutcome o;
  o.kind_ = Kind::needs_reconciliation;
  o.code_ = std::move(code);
  o.message_ = std::move(reason);
  o.flag_ = incomplete_work;
  return o;
}

RunWorkerOutcome RunWorkerOutcome::from_terminal(const RunTerminalOutcome& t) {
  switch (t.kind()) {
    case RunTerminalOutcome::Kind::succeeded:
      return succeeded(t.usage());
    case RunTerminalOutcome::Kind::cancelled:
      return cancelled(t.cancel_reason());
    case RunTerminalOutcome::Kind::failed:
      return failed(t.code(), t.message());
    case RunTerminalOutcome::Kind::needs_reconciliation:
      return needs_reconciliation(t.code(), t.message());
  }
  return failed(t.code(), t.message());
}

std::optional<RunTerminalOutcome> RunWorkerOutcome::normalize() const {
  switch (kind_) {
    case Kind::succeeded:
      return RunTerminalOutcome::succeeded(usage_);
    case Kind::waiting:
      return std::nullopt;
    case Kind::cancelled:
      return RunTerminalOutcome::cancelled(reason_);
    case Kind::failed:
      return RunTerminalOutcome::failed(code_, message_);
    case Kind::needs_reconciliation:
      return RunTerminalOutcome::needs_reconciliation(code_, message_);
  }
  return std::nullopt;
}

RunTerminalOutcome terminal_persist_failed(std::string_view write_error) {
  return RunTerminalOutcome::needs_reconciliation(std::string(kTerminalPersistFailedCode),
                                                  fmt::format("任务已结束，但终态持久化失败：{}", write_error));
}

RunTerminalOutcome unstarted_terminal_persist_failed(std::string_view write_error) {
  return RunTerminalOutcome::needs_reconciliation(std::string(kTerminalPersistFailedCode),
                                                  fmt::format("任务未启动，但终态持久化失败：{}", write_error));
}

}  // namespace hadrel::orchestration
