#include <hadrel_util/async_semaphore.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>

namespace hadrel::util {

std::shared_ptr<AsyncSemaphore> AsyncSemaphore::create(std::size_t permits) {
  return std::shared_ptr<AsyncSemaphore>(new AsyncSemaphore(permits));
}

std::size_t AsyncSemaphore::available() const {
  std::lock_guard lock(mutex_);
  return available_;
}

// Leaves the queue when the wait ends without a permit, also when the
// waiting coroutine is destroyed unresumed; a permit granted meanwhile goes back.
struct AsyncSemaphore::WaitGuard {
  std::shared_ptr<AsyncSemaphore> semaphore;
  std::shared_ptr<Waiter> waiter;
  bool taken = false;

  ~WaitGuard() {
    if (taken) return;
    bool granted = false;
    {
      std::lock_guard lock(semaphore->mutex_);
      granted = waiter->granted;
      if (!granted) std::erase(semaphore->waiters_, waiter);
    }
    if (granted) semaphore->release();
  }
};

boost::asio::awaitable<AsyncSemaphore::Permit> AsyncSemaphore::acquire() {
  auto self = shared_from_this();
  const auto executor = co_await boost::asio::this_coro::executor;
  auto waiter = std::make_shared<Waiter>();
  {
    std::lock_guard lock(mutex_);
    if (available_ > 0 && waiters_.empty()) {
      --available_;
      co_return Permit(self);
    }
    waiter->wake = std::make_unique<Channel>(executor, 1);
    waiters_.push_back(waiter);
  }
  WaitGuard guard{self, waiter};
  auto [ec] = co_await waiter->wake->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
  (void)ec;
  bool granted = false;
  {
    std::lock_guard lock(mutex_);
    granted = waiter->granted;
  }
  // Granted while being cancelled still hands the permit over: whoever drops it gives it back.
  if (granted) {
    guard.taken = true;
    co_return Permit(self);
  }
  throw boost::system::system_error(boost::asio::error::operation_aborted, "semaphore acquire");
}

void AsyncSemaphore::release() {
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard lock(mutex_);
    if (waiters_.empty()) {
      ++available_;
      return;
    }
    next = std::move(waiters_.front());
    waiters_.pop_front();
    next->granted = true;
  }
  next->wake->try_send(boost::system::error_code{});
}

}  // namespace hadrel::util
