// A one-shot reply slot between a registry entry (the sender) and the one
// call that waits for the user (the receiver): it holds at most one value and
// wakes its receiver. Dropping either end closes the cell for the other.
// Both ends are safe for concurrent use with each other; each end belongs to
// one owner at a time.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

namespace hadrel::agent_runtime {

template <class T>
struct ReplyCellState;

// Made through make_reply_cell; the state is shared by the two ends only.

template <class T>
class ReplySender {
 public:
  explicit ReplySender(std::shared_ptr<ReplyCellState<T>> state) : state_(std::move(state)) {}
  ReplySender(ReplySender&&) noexcept = default;
  ReplySender& operator=(ReplySender&& other) noexcept {
    close();
    state_ = std::move(other.state_);
    return *this;
  }
  ~ReplySender() { close(); }

  // Stores the value and wakes the receiver. When the receiver has gone (or a
  // value was already sent) the value is handed back undelivered.
  std::optional<T> send(T value);
  // True once the receiver has gone.
  bool is_closed() const;

 private:
  void close() noexcept;
  std::shared_ptr<ReplyCellState<T>> state_;
};

template <class T>
class ReplyReceiver {
 public:
  explicit ReplyReceiver(std::shared_ptr<ReplyCellState<T>> state) : state_(std::move(state)) {}
  ReplyReceiver(ReplyReceiver&&) noexcept = default;
  ReplyReceiver& operator=(ReplyReceiver&& other) noexcept {
    close();
    state_ = std::move(other.state_);
    return *this;
  }
  ~ReplyReceiver() { close(); }

  // The value when one was sent; none otherwise (also when the sender has gone).
  std::optional<T> try_take();
  // True when the sender went away without sending.
  bool sender_gone() const;
  // Completes with the value, or none once the sender has gone without one.
  // Cancellable through the coroutine's cancellation slot.
  boost::asio::awaitable<std::optional<T>> receive();

 private:
  void close() noexcept;
  std::shared_ptr<ReplyCellState<T>> state_;
};

template <class T>
std::pair<ReplySender<T>, ReplyReceiver<T>> make_reply_cell();

}  // namespace hadrel::agent_runtime
