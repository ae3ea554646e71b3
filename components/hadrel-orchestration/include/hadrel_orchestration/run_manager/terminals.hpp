// How runs end: what a run's future returns (RunWorkerOutcome), its terminal
// form that the run manager persists and hands to the submitter
// (RunTerminalOutcome), and the status and journal payload of each terminal
// form. Plain values; thread-compatible.
#pragma once

#include <hadrel_orchestration/run_manager/run_vocabulary.hpp>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace hadrel::orchestration {

struct TokenUsage {
  std::uint64_t prompt = 0;
  std::uint64_t completion = 0;
  std::uint64_t total = 0;
  bool operator==(const TokenUsage&) const = default;
};

class RunTerminalOutcome {
 public:
  // The order is that of the run-ended event tags 0 to 3.
  enum class Kind { succeeded, cancelled, failed, needs_reconciliation };

  static RunTerminalOutcome succeeded(TokenUsage usage = {});
  static RunTerminalOutcome cancelled(CancelReason reason);
  static RunTerminalOutcome failed(std::string code, std::string message);
  static RunTerminalOutcome needs_reconciliation(std::string code, std::string reason);

  Kind kind() const noexcept { return kind_; }
  const TokenUsage& usage() const noexcept { return usage_; }
  const CancelReason& cancel_reason() const noexcept { return reason_; }
  const std::string& code() const noexcept { return code_; }
  // The failure message, or the reason of a reconciliation.
  const std::string& message() const noexcept { return message_; }

  // "succeeded", "cancelled", "failed" or "needs_reconciliation".
  RunStatus terminal_status() const noexcept;
  // {"usage": {...}} / {"reason": ...} / {"code", "message"} / {"code", "reason"}.
  nlohmann::json journal_payload() const;

  bool operator==(const RunTerminalOutcome&) const = default;

 private:
  Kind kind_ = Kind::succeeded;
  TokenUsage usage_;
  CancelReason reason_;
  std::string code_;
  std::string message_;
};

class RunWorkerOutcome {
 public:
  enum class Kind { succeeded, waiting, cancelled, failed, needs_reconciliation };

  static RunWorkerOutcome succeeded(TokenUsage usage = {});
  static RunWorkerOutcome waiting(std::string wait_id, WaitKind kind, nlohmann::json data = nullptr);
  static RunWorkerOutcome cancelled(CancelReason reason);
  static RunWorkerOutcome failed(std::string code, std::string message, std::optional<std::string> category = {},
                                 std::optional<std::string> detail = {}, bool retryable = false);
  static RunWorkerOutcome needs_reconciliation(std::string code, std::string reason, bool incomplete_work = false);
  // The terminal form as a worker outcome (no category, detail or flags).
  static RunWorkerOutcome from_terminal(const RunTerminalOutcome& outcome);

  Kind kind() const noexcept { return kind_; }
  const TokenUsage& usage() const noexcept { return usage_; }
  const std::string& wait_id() const noexcept { return wait_id_; }
  WaitKind wait_kind() const noexcept { return wait_kind_; }
  const nlohmann::json& wait_data() const noexcept { return wait_data_; }
  const CancelReason& cancel_reason() const noexcept { return reason_; }
  const std::string& code() const noexcept { return code_; }
  const std::string& message() const noexcept { return message_; }
  const std::optional<std::string>& category() const noexcept { return category_; }
  const std::optional<std::string>& detail() const noexcept { return detail_; }
  bool retryable() const noexcept { return flag_; }
  bool incomplete_work() const noexcept { return flag_; }

  // Drops what the terminal form does not carry; none for Waiting.
  std::optional<RunTerminalOutcome> normalize() const;

 private:
  Kind kind_ = Kind::succeeded;
  TokenUsage usage_;
  std::string wait_id_;
  WaitKind wait_kind_ = WaitKind::approval;
  nlohmann::json wait_data_;
  CancelReason reason_;
  std::string code_;
  std::string message_;
  std::optional<std::string> category_;
  std::optional<std::string> detail_;
  bool flag_ = false;  // retryable (failed) or incomplete work (needs reconciliation)
};

// The reason of an outcome whose terminal write failed, by where the run was.
inline constexpr std::string_view kTerminalPersistFailedCode = "TERMINAL_PERSIST_FAILED";
RunTerminalOutcome terminal_persist_failed(std::string_view write_error);            // the worker had finished
RunTerminalOutcome unstarted_terminal_persist_failed(std::string_view write_error);  // the run never started

}  // namespace hadrel::orchestration
