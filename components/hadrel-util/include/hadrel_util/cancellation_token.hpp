// Cooperative cancellation: a token that tasks poll or await, with child tokens
// that are cancelled together with their parent.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

namespace hadrel::util {

// Safe for concurrent use; copies share one state.
class CancellationToken {
 public:
  // A new root token, not cancelled.
  CancellationToken();

  // A token cancelled with this one (already cancelled when this one is);
  // cancelling the child leaves this one alone.
  CancellationToken child_token() const;

  // Cancels this token and all its children; later calls do nothing.
  void cancel() const;
  bool is_cancelled() const noexcept;

  // Completes once the token is cancelled. A wait cancelled through the
  // coroutine's cancellation slot ends with system_error(operation_aborted).
  boost::asio::awaitable<void> cancelled() const;

  // True once the token is cancelled; false, without an exception, when the
  // wait is cancelled through the coroutine's cancellation slot.
  boost::asio::awaitable<bool> cancelled_or_aborted() const;

 private:
  struct State;
  explicit CancellationToken(std::shared_ptr<State> state);
  // Holds the state for as long as the wait is pending.
  static boost::asio::awaitable<void> wait_cancelled(std::shared_ptr<State> state);
  static boost::asio::awaitable<bool> wait_cancelled_or_aborted(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace hadrel::util
