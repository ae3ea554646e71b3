// The process-wide single slot that skill dependency programs take in turn, so
// that at most one of them runs at any moment in the core process.
#pragma once

#include <list>
#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>

namespace hadrel::util {

class DependencyProcessQueue;

namespace dependency_queue_detail {
struct Waiter;
struct AcquireInitiation;
}  // namespace dependency_queue_detail

// Owns the queue's one permit; destroying it hands the permit to the waiter
// that has waited longest, or frees it. A default-constructed or moved-from
// holder owns nothing (the empty form lets acquire() race a timer).
// REQUIRES: external synchronization.
class DependencyProcessSlot {
 public:
  DependencyProcessSlot() noexcept = default;
  DependencyProcessSlot(DependencyProcessSlot&& other) noexcept = default;
  DependencyProcessSlot& operator=(DependencyProcessSlot&& other) noexcept;
  DependencyProcessSlot(const DependencyProcessSlot&) = delete;
  DependencyProcessSlot& operator=(const DependencyProcessSlot&) = delete;
  ~DependencyProcessSlot();

 private:
  friend class DependencyProcessQueue;
  friend struct dependency_queue_detail::AcquireInitiation;
  explicit DependencyProcessSlot(std::shared_ptr<DependencyProcessQueue> queue) noexcept;
  void release() noexcept;

  std::shared_ptr<DependencyProcessQueue> queue_;
};

// A first-in, first-out asynchronous semaphore with exactly one permit; never
// closed. Safe for concurrent use.
class DependencyProcessQueue : public std::enable_shared_from_this<DependencyProcessQueue> {
 public:
  // Completes with the slot once it is free and every earlier waiter has been
  // served; waiting occupies no thread. A wait cancelled through the
  // coroutine's cancellation slot (a time-out race, a cancelled task) leaves
  // the line without taking the permit and ends with
  // system_error(operation_aborted).
  boost::asio::awaitable<DependencyProcessSlot> acquire();

  DependencyProcessQueue(const DependencyProcessQueue&) = delete;
  DependencyProcessQueue& operator=(const DependencyProcessQueue&) = delete;

 private:
  friend class DependencyProcessSlot;
  friend struct dependency_queue_detail::AcquireInitiation;
  friend std::shared_ptr<DependencyProcessQueue> dependency_process_queue();
  DependencyProcessQueue() = default;

  // Passes the permit of a destroyed slot on to the first waiter, or frees it.
  void release_permit() noexcept;

  std::mutex mutex_;
  bool held_ = false;                                                  // guarded by mutex_
  std::list<std::shared_ptr<dependency_queue_detail::Waiter>> waiters_;  // guarded by mutex_
};

// The one queue of the process, created by the first call (from any thread)
// and kept until the process exits.
std::shared_ptr<DependencyProcessQueue> dependency_process_queue();

}  // namespace hadrel::util
