// A flag that coroutines can wait for: once set it stays set and wakes every
// waiter, on any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>

namespace hadrel::util {

// Safe for concurrent use. The owner must outlive every pending wait.
class OneShotEvent {
 public:
  OneShotEvent();
  ~OneShotEvent();
  OneShotEvent(const OneShotEvent&) = delete;
  OneShotEvent& operator=(const OneShotEvent&) = delete;

  void set();
  bool is_set() const noexcept { return set_.load(std::memory_order_acquire); }

  // Completes once set. A cancelled waiter ends with system_error(operation_aborted).
  boost::asio::awaitable<void> wait();

  // True once set; false when the waiter is cancelled, which ends it without
  // an exception (a race's loser is cancelled on every win, and a throw costs).
  boost::asio::awaitable<bool> wait_or_aborted();

  // True when set within `timeout`.
  boost::asio::awaitable<bool> wait_for(std::chrono::steady_clock::duration timeout);

 private:
  struct Channel;

  class WaiterScope;

  std::mutex mutex_;
  std::atomic<bool> set_{false};
  // Exists while waits are pending, on the first waiter's executor: kept past
  // them it would outlive that executor's context, which it needs to be destroyed.
  // Closing it completes every pending receive.
  std::unique_ptr<Channel> channel_;
  std::size_t waiters_ = 0;
};

}  // namespace hadrel::util
