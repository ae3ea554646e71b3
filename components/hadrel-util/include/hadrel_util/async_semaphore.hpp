// A counting semaphore for coroutines: waiters are served first come, first
// served; a waiter that is cancelled leaves the queue without taking (or
// keeping) a permit. Safe for concurrent use.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

namespace hadrel::util {

class AsyncSemaphore : public std::enable_shared_from_this<AsyncSemaphore> {
 public:
  // Gives its permit back when destroyed.
  class Permit {
   public:
    Permit() = default;
    explicit Permit(std::shared_ptr<AsyncSemaphore> semaphore) : semaphore_(std::move(semaphore)) {}
    Permit(Permit&& other) noexcept : semaphore_(std::move(other.semaphore_)) {}
    Permit& operator=(Permit&& other) noexcept {
      if (this != &other) {
        reset();
        semaphore_ = std::move(other.semaphore_);
      }
      return *this;
    }
    ~Permit() { reset(); }
    void reset() {
      if (semaphore_) std::exchange(semaphore_, nullptr)->release();
    }
    explicit operator bool() const noexcept { return semaphore_ != nullptr; }

   private:
    std::shared_ptr<AsyncSemaphore> semaphore_;
  };

  static std::shared_ptr<AsyncSemaphore> create(std::size_t permits);

  // Completes with a permit; cancellable (operation_aborted).
  boost::asio::awaitable<Permit> acquire();
  std::size_t available() const;

 private:
  explicit AsyncSemaphore(std::size_t permits) : available_(permits) {}
  using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  struct Waiter {
    std::unique_ptr<Channel> wake;
    bool granted = false;  // guarded by the semaphore's mutex
  };
  struct WaitGuard;
  void release();

  mutable std::mutex mutex_;
  std::size_t available_;                       // guarded by mutex_
  std::deque<std::shared_ptr<Waiter>> waiters_;  // guarded by mutex_
};

}  // namespace hadrel::util
