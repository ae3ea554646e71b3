// The one multi-threaded asynchronous runtime of the process: an event loop run
// by a set of worker threads, plus a pool for blocking work. Each starts with
// one thread and starts more, up to its limit, when work finds every started
// thread busy. Of the idle workers one waits for events; the others park until
// work finds the running ones busy, so an event wakes one thread only.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace hadrel::util {

struct RuntimeOptions {
  std::size_t worker_threads = 0;    // limit; 0: one per logical processor
  std::size_t blocking_threads = 0;  // limit; 0: two per logical processor
  std::string worker_thread_name = "hadrel-worker";
  // Called on a worker or blocking-pool thread that has worked and then found
  // nothing to do for a while (100 ms), once, before it waits on; and once per
  // Runtime::return_freed_memory(). Must not block.
  void (*on_thread_idle)() = nullptr;
};

// Safe for concurrent use, except: shutdown() and the destructor must not run
// on one of the runtime's own threads, nor block_on() on one of its workers.
class Runtime {
 public:
  using Options = RuntimeOptions;

  // Starts the threads; the error text says why the system refused them.
  static std::expected<std::unique_ptr<Runtime>, std::string> create(Options options);

  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Executor of the event loop run by the worker threads.
  boost::asio::any_io_executor executor() const;
  // Executor of the blocking pool (threads named "hadrel-blocking").
  boost::asio::any_io_executor blocking_executor() const;

  // The runtime owning the calling thread (worker or blocking pool), else null.
  static Runtime* current() noexcept;

  // True on a worker thread of this runtime (not its blocking pool).
  bool on_worker_thread() const noexcept;

  // Called on a worker about to hold its thread until a job it handed to the
  // blocking pool has run: work waiting with every running worker busy gets
  // another worker now rather than when the watchdog looks.
  void worker_blocks();

  struct ThreadCounts {
    std::size_t workers = 0;
    std::size_t blocking = 0;
  };
  // Threads started so far; never more than the limits of the options.
  ThreadCounts started_threads() const noexcept;

  // Has every started thread run the idle callback once soon, whether it is
  // busy, waiting or parked (the calling thread, when one of them, at once),
  // so that memory freed for any thread's allocator heap goes back now, not
  // when that thread next works. Does not wait; no-op without the callback.
  void return_freed_memory();

  // Stops the event loop and the blocking pool and joins every thread. Pending
  // work is dropped. Idempotent; the destructor calls it.
  void shutdown();

  // Runs `task` on the runtime and waits for it on the calling thread; an
  // exception thrown by the task is rethrown here. Throws std::logic_error
  // when called on a worker thread of this runtime or after shutdown().
  template <class T>
  T block_on(boost::asio::awaitable<T> task);
  void block_on(boost::asio::awaitable<void> task);

 private:
  Runtime();
  template <class T>
  static boost::asio::awaitable<void> store_result(boost::asio::awaitable<T> task, std::optional<T>& out);

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

template <class T>
boost::asio::awaitable<void> Runtime::store_result(boost::asio::awaitable<T> task, std::optional<T>& out) {
  out.emplace(co_await std::move(task));
}

template <class T>
T Runtime::block_on(boost::asio::awaitable<T> task) {
  std::optional<T> result;
  block_on(store_result(std::move(task), result));
  return std::move(*result);
}

}  // namespace hadrel::util
