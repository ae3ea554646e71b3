#include "task_set.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

namespace hadrel::device_agent {

TaskSet::TaskSet(boost::asio::any_io_executor executor)
    : executor_(std::move(executor)),
      state_(std::make_shared<State>()),
      changed_(std::make_shared<hadrel::util::Notify>(executor_)) {}

TaskSet::Entry TaskSet::register_task(const boost::asio::any_io_executor& task_executor) {
  Entry entry{boost::asio::make_strand(task_executor), std::make_shared<boost::asio::cancellation_signal>(),
              std::make_shared<std::atomic<bool>>(false), 0};
  std::lock_guard guard(state_->mutex);
  entry.id = state_->next_id++;
  state_->tasks.emplace(entry.id, entry);
  return entry;
}

void TaskSet::start(const std::shared_ptr<State>& state, const std::shared_ptr<hadrel::util::Notify>& changed,
                    const Entry& entry, Body& body) {
  auto on_done = [state, changed, id = entry.id](std::exception_ptr) {
    {
      std::lock_guard guard(state->mutex);
      state->tasks.erase(id);
    }
    changed->notify();
  };
  boost::asio::co_spawn(entry.strand, body(entry.aborted),
                        boost::asio::bind_cancellation_slot(entry.signal->slot(), std::move(on_done)));
}

void TaskSet::spawn(Body body) {
  start(state_, changed_, register_task(executor_), body);
}

void TaskSet::spawn_all(std::vector<Body> bodies) {
  if (bodies.empty()) return;
  std::vector<std::pair<Entry, Body>> pending;
  pending.reserve(bodies.size());
  for (auto& body : bodies) pending.emplace_back(register_task(executor_), std::move(body));
  if (pending.size() == 1) {
    boost::asio::post(executor_, [state = state_, changed = changed_, task = std::move(pending.front())]() mutable {
      start(state, changed, task.first, task.second);
    });
    return;
  }
  // The starter is one job on the runtime; each task then starts in a job of
  // its own, queued behind the starter on the same worker. Workers that find
  // more work queued wake one another, so a group wakes a few, not one each.
  boost::asio::post(executor_, [state = state_, changed = changed_, ex = executor_,
                                pending = std::move(pending)]() mutable {
    for (auto& task : pending) {
      boost::asio::defer(ex, [state, changed, task = std::move(task)]() mutable {
        start(state, changed, task.first, task.second);
      });
    }
  });
}

std::size_t TaskSet::size() const {
  std::lock_guard guard(state_->mutex);
  return state_->tasks.size();
}

void TaskSet::abort_all() {
  std::lock_guard guard(state_->mutex);
  for (auto& [id, entry] : state_->tasks) {
    entry.aborted->store(true);
    // The signal belongs to the task's strand; emit it there.
    boost::asio::post(entry.strand, [signal = entry.signal] { signal->emit(boost::asio::cancellation_type::terminal); });
  }
}

boost::asio::awaitable<bool> TaskSet::wait_empty(std::chrono::steady_clock::time_point deadline) {
  boost::asio::steady_timer timer(executor_, deadline);
  timer.async_wait([changed = changed_](const boost::system::error_code&) { changed->notify(); });
  for (;;) {
    if (size() == 0) {
      timer.cancel();
      co_return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    co_await changed_->wait();
  }
}

}  // namespace hadrel::device_agent
