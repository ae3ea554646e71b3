// One value handed from one side to the other, awaitable by the receiving
// side; a sender dropped without sending closes the hand-over, so the
// receiver learns that nothing will come.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

namespace hadrel::orchestration::one_shot_detail {

// A flag that coroutines can wait for; once set it stays set and wakes every
// waiter. Safe for concurrent use.
class WakeEvent {
 public:
  void set() {
    std::lock_guard lock(mutex_);
    if (set_.exchange(true, std::memory_order_acq_rel)) return;
    if (channel_) channel_->close();
  }
  bool is_set() const noexcept { return set_.load(std::memory_order_acquire); }

  // A cancelled waiter ends with system_error(operation_aborted).
  boost::asio::awaitable<void> wait() {
    if (is_set()) co_return;
    const auto executor = co_await boost::asio::this_coro::executor;
    Channel* channel = nullptr;
    {
      std::lock_guard lock(mutex_);
      if (set_.load(std::memory_order_relaxed)) co_return;
      if (!channel_) channel_ = std::make_unique<Channel>(executor, 0);
      channel = channel_.get();
    }
    // Nothing is ever sent: the receive ends when set() closes the channel.
    auto [ec] = co_await channel->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec == boost::asio::experimental::error::channel_closed) co_return;
    throw boost::system::system_error(boost::asio::error::operation_aborted, "wait");
  }

 private:
  using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  std::mutex mutex_;
  std::atomic<bool> set_{false};
  std::unique_ptr<Channel> channel_;  // created by the first waiter, guarded by mutex_
};

template <class T>
struct OneShot {
  std::mutex mutex;
  std::optional<T> value;        // guarded by mutex
  bool sent = false;             // guarded by mutex
  bool receiver_gone = false;    // guarded by mutex
  WakeEvent ready;               // set once a value was sent or the sender went away

  // False when a value was sent before or nobody will receive it.
  bool send(T v) {
    {
      std::lock_guard lock(mutex);
      if (sent || receiver_gone) return false;
      sent = true;
      value.emplace(std::move(v));
    }
    ready.set();
    return true;
  }
  void close_sender() {
    {
      std::lock_guard lock(mutex);
      sent = true;
    }
    ready.set();
  }
  void close_receiver() {
    std::lock_guard lock(mutex);
    receiver_gone = true;
    value.reset();
  }
  bool receiver_alive() {
    std::lock_guard lock(mutex);
    return !receiver_gone;
  }
  std::optional<T> take() {
    std::lock_guard lock(mutex);
    return std::exchange(value, std::nullopt);
  }
  boost::asio::awaitable<std::optional<T>> wait() {
    co_await ready.wait();
    co_return take();
  }
};

// The two ends as owning handles; the sender's destructor closes an unsent hand-over.
template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<OneShot<T>> state) : state_(std::move(state)) {}
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Sender() { close(); }
  bool send(T value) {
    if (!state_) return false;
    auto state = std::move(state_);
    const bool sent = state->send(std::move(value));
    if (!sent) state->close_sender();
    return sent;
  }
  bool receiver_alive() const { return state_ && state_->receiver_alive(); }

 private:
  void close() {
    if (state_) std::exchange(state_, nullptr)->close_sender();
  }
  std::shared_ptr<OneShot<T>> state_;
};

template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<OneShot<T>> state) : state_(std::move(state)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&&) noexcept = default;
  ~Receiver() {
    if (state_) state_->close_receiver();
  }
  boost::asio::awaitable<std::optional<T>> wait() const { return wait_state(state_); }

 private:
  static boost::asio::awaitable<std::optional<T>> wait_state(std::shared_ptr<OneShot<T>> state) {
    co_return co_await state->wait();
  }
  std::shared_ptr<OneShot<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_one_shot() {
  auto state = std::make_shared<OneShot<T>>();
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace hadrel::orchestration::one_shot_detail
