// A wake-up signal with one stored permit: notify() before wait() is not lost.
#pragma once

#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace hadrel::util {

// Safe for concurrent use: any thread may notify; one coroutine waits at a time.
class Notify {
 public:
  explicit Notify(const boost::asio::any_io_executor& executor);
  ~Notify();
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  // Wakes the waiter, or stores a permit for the next wait when nobody waits.
  void notify() noexcept;

  // Completes when notified; consumes the stored permit. Cancellable.
  boost::asio::awaitable<void> wait();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace hadrel::util
