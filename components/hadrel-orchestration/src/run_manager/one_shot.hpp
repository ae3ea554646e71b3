// One value handed from one side to the other, awaitable by the receiving
// side; a sender dropped without sending closes the hand-over, so the
// receiver learns that nothing will come.
#pragma once

#include <hadrel_util/one_shot_event.hpp>

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <mutex>
#include <optional>

namespace hadrel::orchestration::one_shot_detail {

template <class T>
struct OneShot {
  std::mutex mutex;
  std::optional<T> value;        // guarded by mutex
  bool sent = false;             // guarded by mutex
  bool receiver_gone = false;    // guarded by mutex
  util::OneShotEvent ready;       // set once a value was sent or the sender went away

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
