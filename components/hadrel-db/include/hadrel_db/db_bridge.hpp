// Where database work runs. SQL and sleeping retries must never occupy a worker
// thread of the asynchronous runtime: a coroutine hands its store work to the
// runtime's blocking pool as one job with run_db_job() and is resumed when the
// job is done. The synchronous calls of this layer run on the calling thread,
// except on a runtime worker, where run_db_call() still hands the work to the
// blocking pool but holds the worker until it is done; request paths avoid that
// by wrapping their whole store work in run_db_job().
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

namespace hadrel::db {

// True on a worker thread of the asynchronous runtime (not its blocking pool).
bool on_runtime_worker_thread() noexcept;

namespace db_bridge_detail {
// Runs `work` on the current runtime's blocking pool and waits for it.
void run_on_blocking_pool(std::move_only_function<void()> work);
// Runs `work` on the current runtime's blocking pool and completes when it has
// run; in place when the caller is not on a runtime worker. `work` must not throw
// and must outlive the wait (it lives in the awaiting frame).
boost::asio::awaitable<void> await_blocking_job(std::move_only_function<void()>& work);
}  // namespace db_bridge_detail

// Runs `work` to completion where it may block (see above) and returns its
// result unchanged; an exception thrown by `work` reaches the caller.
template <class F>
std::invoke_result_t<F&> run_db_call(F&& work) {
  using R = std::invoke_result_t<F&>;
  if (!on_runtime_worker_thread()) return work();
  std::exception_ptr failure;
  if constexpr (std::is_void_v<R>) {
    db_bridge_detail::run_on_blocking_pool([&] {
      try {
        work();
      } catch (...) {
        failure = std::current_exception();
      }
    });
    if (failure) std::rethrow_exception(failure);
  } else {
    std::optional<R> result;
    db_bridge_detail::run_on_blocking_pool([&] {
      try {
        result.emplace(work());
      } catch (...) {
        failure = std::current_exception();
      }
    });
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
  }
}

// Runs `work` as one job on the blocking pool without holding the calling
// worker, and returns its result unchanged; an exception thrown by `work`
// reaches the caller. The job is not abandoned when the caller is cancelled:
// database work always runs to its end. Inside the job, the synchronous calls
// of this layer run in place.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_db_job(F work) {
  using R = std::invoke_result_t<F&>;
  std::exception_ptr failure;
  if constexpr (std::is_void_v<R>) {
    std::move_only_function<void()> job = [&] {
      try {
        work();
      } catch (...) {
        failure = std::current_exception();
      }
    };
    auto done = db_bridge_detail::await_blocking_job(job);
    co_await std::move(done);
    if (failure) std::rethrow_exception(failure);
  } else {
    std::optional<R> result;
    std::move_only_function<void()> job = [&] {
      try {
        result.emplace(work());
      } catch (...) {
        failure = std::current_exception();
      }
    };
    auto done = db_bridge_detail::await_blocking_job(job);
    co_await std::move(done);
    if (failure) std::rethrow_exception(failure);
    co_return std::move(*result);
  }
}

}  // namespace hadrel::db
