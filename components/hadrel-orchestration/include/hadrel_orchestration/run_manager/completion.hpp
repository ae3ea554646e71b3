// The one-shot hand-over of a run's terminal outcome to whoever submitted it.
// Dropping the sender without sending closes it: the receiver then learns
// that no outcome will come.
#pragma once

#include <hadrel_orchestration/run_manager/terminals.hpp>

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>

namespace hadrel::orchestration {

namespace completion_detail {
struct CompletionState;
}

// Move-only; one thread at a time.
class RunCompletionSender {
 public:
  explicit RunCompletionSender(std::shared_ptr<completion_detail::CompletionState> state);
  RunCompletionSender(RunCompletionSender&&) noexcept;
  RunCompletionSender& operator=(RunCompletionSender&&) noexcept;
  ~RunCompletionSender();

  // False when the receiver is gone (the outcome is dropped) or a value was sent.
  bool send(RunTerminalOutcome outcome);

 private:
  std::shared_ptr<completion_detail::CompletionState> state_;
};

// Move-only; one waiter at a time.
class RunCompletionReceiver {
 public:
  // A receiver of nothing: it reports the sender gone.
  RunCompletionReceiver() = default;
  explicit RunCompletionReceiver(std::shared_ptr<completion_detail::CompletionState> state);
  RunCompletionReceiver(RunCompletionReceiver&&) noexcept;
  RunCompletionReceiver& operator=(RunCompletionReceiver&&) noexcept;
  ~RunCompletionReceiver();

  // The outcome, or none once the sender went away without one. Cancellable.
  boost::asio::awaitable<std::optional<RunTerminalOutcome>> wait() const;
  // True once an outcome arrived or the sender went away.
  bool is_ready() const;
  // The outcome when it has arrived (taken out), else none.
  std::optional<RunTerminalOutcome> try_take();

 private:
  std::shared_ptr<completion_detail::CompletionState> state_;
};

struct RunCompletionChannel {
  RunCompletionSender sender;
  RunCompletionReceiver receiver;
};

RunCompletionChannel make_run_completion();

}  // namespace hadrel::orchestration
