#include "task_set.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

namespace hadrel::device_agent {

TaskSet::TaskSet(boost::asio::any_io_executor executor)
    : executor_(std::move(executor)),
      state_(std::make_shared<State>()),
      changed_(std::make_shared<hadrel::util::Notify>(executor_)) {}

void TaskSet::spawn(Body body) {
  // A task of its own, not a continuation of the spawner: a task that waits
  // must never hold up the thread that goes on reading requests.
  Entry entry{boost::asio::make_strand(executor_), std::make_shared<boost::asio::cancellation_signal>(),
              std::make_shared<std::atomic<bool>>(false)};
  std::uint64_t id;
  {
    std::lock_guard guard(state_->mutex);
    id = state_->next_id++;
    state_->tasks.emplace(id, entry);
  }
  auto on_done = [state = state_, changed = changed_, id](std::exception_ptr) {
    {
      std::lock_guard guard(state->mutex);
      state->tasks.erase(id);
    }
    changed->notify();
  };
  boost::asio::co_spawn(entry.strand, body(entry.aborted),
                        boost::asio::bind_cancellation_slot(entry.signal->slot(), std::move(on_done)));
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
