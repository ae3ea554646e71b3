// How one pass of loop setup and the turn loop ends: an ordinary exit (with
// its finished flag and the loop's outcome), a cancellation, a failure with a
// message or a full error, or an incomplete ending with or without a code.
// Plain values.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace hadrel::app::agent_setup {

struct LoopContext;

// What the turn loop hands back with an ordinary exit.
struct LoopOutcome {
  std::vector<std::string> texts;
  std::optional<std::string> final_text;
  std::shared_ptr<LoopContext> context;
};

struct LoopExit {
  enum class Kind { ordinary, cancelled, failed_message, failed_error, incomplete_message, incomplete_coded };
  Kind kind = Kind::ordinary;
  bool finished = false;  // ordinary
  std::string code;       // failed_error, incomplete_coded
  std::string message;
  std::optional<std::string> error_kind;  // failed_error
  std::optional<std::string> detail;      // failed_error
  bool retryable = false;                 // failed_error
  std::shared_ptr<LoopOutcome> outcome;   // ordinary

  static LoopExit ordinary(bool finished, std::shared_ptr<LoopOutcome> outcome = {}) {
    LoopExit e;
    e.finished = finished;
    e.outcome = std::move(outcome);
    return e;
  }
  static LoopExit cancelled() {
    LoopExit e;
    e.kind = Kind::cancelled;
    return e;
  }
  static LoopExit failed(std::string message) {
    LoopExit e;
    e.kind = Kind::failed_message;
    e.message = std::move(message);
    return e;
  }
  static LoopExit failed(std::string code, std::string message, std::optional<std::string> kind,
                         std::optional<std::string> detail, bool retryable) {
    LoopExit e;
    e.kind = Kind::failed_error;
    e.code = std::move(code);
    e.message = std::move(message);
    e.error_kind = std::move(kind);
    e.detail = std::move(detail);
    e.retryable = retryable;
    return e;
  }
  static LoopExit incomplete(std::string message, std::optional<std::string> code = std::nullopt) {
    LoopExit e;
    e.kind = code ? Kind::incomplete_coded : Kind::incomplete_message;
    e.message = std::move(message);
    if (code) e.code = std::move(*code);
    return e;
  }
};

}  // namespace hadrel::app::agent_setup
