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

  // True when set within `timeout`.
  boost::asio::awaitable<bool> wait_for(std::chrono::steady_clock::duration timeout);

 private:
  struct Channel;

  std::mutex mutex_;
  std::atomic<bool> set_{false};
  // Created by the first waiter; closing it completes every pending and later receive.
  std::unique_ptr<Channel> channel_;
};

}  // namespace hadrel::util
