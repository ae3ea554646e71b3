// Where database work runs. Every call of this layer is synchronous and runs
// on the calling thread, except on a worker thread of the asynchronous runtime:
// SQL and sleeping retries must never occupy those threads, so there the work
// is handed to the runtime's blocking pool and the worker waits for it. Call
// the database from the blocking pool or from plain threads.
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

namespace hadrel::db {

// True on a worker thread of the asynchronous runtime (not its blocking pool).
bool on_runtime_worker_thread() noexcept;

namespace db_bridge_detail {
// Runs `work` on the current runtime's blocking pool and waits for it.
void run_on_blocking_pool(std::move_only_function<void()> work);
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

}  // namespace hadrel::db
