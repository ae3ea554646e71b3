#include <hadrel_util/dependency_queue.hpp>

#include <functional>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace hadrel::util {
namespace dependency_queue_detail {

using Completion = std::move_only_function<void(boost::system::error_code, DependencyProcessSlot)>;

// One pending acquire.
// REQUIRES: `position` and `listed` are guarded by the queue's mutex.
struct Waiter {
  // Posts the result to the waiting coroutine; called at most once, outside
  // the queue's mutex, by whoever took the waiter out of the line.
  Completion complete;
  std::list<std::shared_ptr<Waiter>>::iterator position;
  bool listed = false;
};

struct AcquireInitiation {
  std::shared_ptr<DependencyProcessQueue> queue;

  template <class Handler>
  void operator()(Handler&& handler) const {
    auto cancel_slot = boost::asio::get_associated_cancellation_slot(handler);
    auto work = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
    auto waiter = std::make_shared<Waiter>();
    // Never resumes the coroutine inline: the releaser may be any thread. A
    // result that is dropped unrun destroys its slot, which passes the permit on.
    waiter->complete = [handler = std::forward<Handler>(handler), work = std::move(work)](
                           boost::system::error_code ec, DependencyProcessSlot slot) mutable {
      auto executor = work.get_executor();
      boost::asio::post(executor, [handler = std::move(handler), ec, slot = std::move(slot)]() mutable {
        std::move(handler)(ec, std::move(slot));
      });
      work.reset();
    };

    // Installed before the waiter joins the line, while the slot is still
    // ours alone; whoever takes the waiter out of the line first decides.
    if (cancel_slot.is_connected()) {
      cancel_slot.assign([queue = queue, weak = std::weak_ptr<Waiter>(waiter)](boost::asio::cancellation_type type) {
        if (type == boost::asio::cancellation_type::none) return;
        auto w = weak.lock();
        if (!w) return;
        {
          std::lock_guard lock(queue->mutex_);
          if (!w->listed) return;
          queue->waiters_.erase(w->position);
          w->listed = false;
        }
        w->complete(boost::asio::error::operation_aborted, DependencyProcessSlot());
      });
    }

    {
      std::lock_guard lock(queue->mutex_);
      if (queue->held_ || !queue->waiters_.empty()) {
        waiter->position = queue->waiters_.insert(queue->waiters_.end(), waiter);
        waiter->listed = true;
        return;
      }
      queue->held_ = true;
    }
    waiter->complete({}, DependencyProcessSlot(queue));
  }
};

}  // namespace dependency_queue_detail

DependencyProcessSlot::DependencyProcessSlot(std::shared_ptr<DependencyProcessQueue> queue) noexcept
    : queue_(std::move(queue)) {}

DependencyProcessSlot& DependencyProcessSlot::operator=(DependencyProcessSlot&& other) noexcept {
  if (this != &other) {
    release();
    queue_ = std::move(other.queue_);
  }
  return *this;
}

DependencyProcessSlot::~DependencyProcessSlot() { release(); }

void DependencyProcessSlot::release() noexcept {
  if (auto queue = std::move(queue_)) queue->release_permit();
}

void DependencyProcessQueue::release_permit() noexcept {
  std::shared_ptr<dependency_queue_detail::Waiter> next;
  {
    std::lock_guard lock(mutex_);
    if (waiters_.empty()) {
      held_ = false;
      return;
    }
    next = std::move(waiters_.front());
    waiters_.pop_front();
    next->listed = false;
  }
  // The permit goes straight to the longest waiter; it is never free in between.
  next->complete({}, DependencyProcessSlot(shared_from_this()));
}

boost::asio::awaitable<DependencyProcessSlot> DependencyProcessQueue::acquire() {
  auto self = shared_from_this();
  bool taken = false;
  {
    std::lock_guard lock(mutex_);
    if (!held_ && waiters_.empty()) {
      held_ = true;
      taken = true;
    }
  }
  if (taken) co_return DependencyProcessSlot(std::move(self));
  auto op = boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                        void(boost::system::error_code, DependencyProcessSlot)>(
      dependency_queue_detail::AcquireInitiation{std::move(self)}, boost::asio::use_awaitable);
  co_return co_await std::move(op);
}

std::shared_ptr<DependencyProcessQueue> dependency_process_queue() {
  static const std::shared_ptr<DependencyProcessQueue> queue(new DependencyProcessQueue());
  return queue;
}

}  // namespace hadrel::util
