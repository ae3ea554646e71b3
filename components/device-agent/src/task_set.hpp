// A set of running tasks that can be awaited until empty and aborted as a whole.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/strand.hpp>

#include <hadrel_util/notify.hpp>

namespace hadrel::device_agent {

// Safe for concurrent use; wait_empty has one waiter at a time.
class TaskSet {
 public:
  using AbortFlag = std::shared_ptr<const std::atomic<bool>>;
  using Body = std::function<boost::asio::awaitable<void>(AbortFlag)>;

  explicit TaskSet(boost::asio::any_io_executor executor);

  // Starts the task on a strand of its own; it leaves the set when it ends.
  void spawn(Body body);

  // As spawn() for each body: the tasks join the set at once and one job of
  // their own on the runtime starts them. None of them runs on the calling
  // thread before the caller returns to the runtime.
  void spawn_all(std::vector<Body> bodies);

  std::size_t size() const;

  // Marks every task aborted and cancels its pending wait. An aborted task must
  // not write anything more; it checks its flag before doing so.
  void abort_all();

  // True when the set became empty before `deadline`.
  boost::asio::awaitable<bool> wait_empty(std::chrono::steady_clock::time_point deadline);

 private:
  struct Entry {
    boost::asio::strand<boost::asio::any_io_executor> strand;
    std::shared_ptr<boost::asio::cancellation_signal> signal;
    std::shared_ptr<std::atomic<bool>> aborted;
    std::uint64_t id;
  };
  struct State {
    mutable std::mutex mutex;
    std::unordered_map<std::uint64_t, Entry> tasks;
    std::uint64_t next_id = 1;
  };

  Entry register_task(const boost::asio::any_io_executor& task_executor);
  static void start(const std::shared_ptr<State>& state, const std::shared_ptr<hadrel::util::Notify>& changed,
                    const Entry& entry, Body& body);

  boost::asio::any_io_executor executor_;
  std::shared_ptr<State> state_;
  std::shared_ptr<hadrel::util::Notify> changed_;
};

}  // namespace hadrel::device_agent
