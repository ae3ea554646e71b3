// Multi-subscriber broadcast over a fixed ring: senders never block; a slow
// subscriber loses the oldest items and is told how many it missed.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <hadrel_util/notify.hpp>

namespace hadrel::util {

struct BroadcastLagged {
  std::uint64_t lost;
};
struct BroadcastClosed {};

template <class T>
using BroadcastItem = std::variant<T, BroadcastLagged, BroadcastClosed>;

// Safe for concurrent use.
template <class T>
class Broadcast {
  struct Shared {
    explicit Shared(std::size_t slots) : capacity(slots == 0 ? 1 : slots) {}
    std::mutex mutex;
    const std::size_t capacity;
    // Grows with the first `capacity` items, then wraps: a bus that carries
    // few items never holds (or zero-fills) a full ring.
    std::vector<std::optional<T>> ring;
    std::uint64_t tail = 0;  // sequence number of the next item sent
    bool closed = false;
    std::vector<std::shared_ptr<Notify>> waiters;
  };

 public:
  class Receiver {
   public:
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) noexcept = default;
    ~Receiver() { detach(); }

    // The next item, a lag report, or closed; none when nothing is pending.
    std::optional<BroadcastItem<T>> try_recv() {
      std::lock_guard guard(shared_->mutex);
      const auto capacity = shared_->capacity;
      if (next_ < shared_->tail) {
        if (shared_->tail - next_ > capacity) {
          const auto oldest = shared_->tail - capacity;
          const auto lost = oldest - next_;
          next_ = oldest;
          return BroadcastItem<T>{BroadcastLagged{lost}};
        }
        auto item = *shared_->ring[next_ % capacity];
        ++next_;
        return BroadcastItem<T>{std::move(item)};
      }
      if (shared_->closed) return BroadcastItem<T>{BroadcastClosed{}};
      return std::nullopt;
    }

    // Waits for the next item, lag report or close.
    boost::asio::awaitable<BroadcastItem<T>> recv() {
      for (;;) {
        if (auto item = try_recv()) co_return std::move(*item);
        co_await waker_->wait();
      }
    }

    // The notifier that wakes this receiver; others may use it to interrupt a wait.
    const std::shared_ptr<Notify>& waker() const noexcept { return waker_; }

   private:
    friend class Broadcast;
    Receiver(std::shared_ptr<Shared> shared, std::shared_ptr<Notify> waker, std::uint64_t next)
        : shared_(std::move(shared)), waker_(std::move(waker)), next_(next) {}

    void detach() {
      if (!shared_) return;
      std::lock_guard guard(shared_->mutex);
      std::erase(shared_->waiters, waker_);
    }

    std::shared_ptr<Shared> shared_;
    std::shared_ptr<Notify> waker_;
    std::uint64_t next_;
  };

  explicit Broadcast(std::size_t capacity) : shared_(std::make_shared<Shared>(capacity)) {}

  // Returns the number of subscribers at the time of sending (0 is not an error).
  std::size_t send(T item) {
    std::vector<std::shared_ptr<Notify>> to_wake;
    {
      std::lock_guard guard(shared_->mutex);
      if (shared_->closed) return 0;
      if (shared_->ring.size() < shared_->capacity) {
        shared_->ring.emplace_back(std::move(item));
      } else {
        shared_->ring[shared_->tail % shared_->capacity] = std::move(item);
      }
      ++shared_->tail;
      to_wake = shared_->waiters;
    }
    for (const auto& w : to_wake) w->notify();
    return to_wake.size();
  }

  // New subscribers see only items sent after subscribing.
  Receiver subscribe(const boost::asio::any_io_executor& executor) {
    auto waker = std::make_shared<Notify>(executor);
    std::lock_guard guard(shared_->mutex);
    shared_->waiters.push_back(waker);
    return Receiver(shared_, std::move(waker), shared_->tail);
  }

  void close() {
    std::vector<std::shared_ptr<Notify>> to_wake;
    {
      std::lock_guard guard(shared_->mutex);
      shared_->closed = true;
      to_wake = shared_->waiters;
    }
    for (const auto& w : to_wake) w->notify();
  }

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace hadrel::util
