// A flag that coroutines can wait for: once set it stays set and wakes every
// waiter, on any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>

namespace hadrel::util::detail {

// Safe for concurrent use. The owner must outlive every pending wait.
class OneShotEvent {
 public:
  void set();
  bool is_set() const noexcept { return set_.load(std::memory_order_acquire); }

  // Completes once set. A cancelled waiter ends with system_error(operation_aborted).
  boost::asio::awaitable<void> wait();

  // True when set within `timeout`.
  boost::asio::awaitable<bool> wait_for(std::chrono::steady_clock::duration timeout);

 private:
  using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

  std::mutex mutex_;
  std::atomic<bool> set_{false};
  // Created by the first waiter; closing it completes every pending and later receive.
  std::unique_ptr<Channel> channel_;
};

}  // namespace hadrel::util::detail
