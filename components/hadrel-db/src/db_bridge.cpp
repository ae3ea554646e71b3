#include <hadrel_db/db_bridge.hpp>

#include <future>
#include <stdexcept>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <hadrel_util/runtime.hpp>

namespace hadrel::db {

bool on_runtime_worker_thread() noexcept {
  hadrel::util::Runtime* rt = hadrel::util::Runtime::current();
  return rt != nullptr && rt->on_worker_thread();
}

namespace db_bridge_detail {

void run_on_blocking_pool(std::move_only_function<void()> work) {
  hadrel::util::Runtime* rt = hadrel::util::Runtime::current();
  if (rt == nullptr) {
    work();
    return;
  }
  std::promise<void> done;
  auto finished = done.get_future();
  // The job owns the promise: dropped unrun, it breaks the promise instead of
  // leaving this thread waiting forever.
  boost::asio::post(rt->blocking_executor(), [&work, promise = std::move(done)]() mutable {
    work();
    promise.set_value();
  });
  rt->worker_blocks();
  try {
    finished.get();
  } catch (const std::future_error&) {
    // The pool dropped the job unrun: the runtime is shutting down.
    throw std::runtime_error("database call dropped: the runtime is shutting down");
  }
}

boost::asio::awaitable<void> await_blocking_job(std::move_only_function<void()>& work) {
  if (!on_runtime_worker_thread()) {
    work();
    co_return;
  }
  auto pool = hadrel::util::Runtime::current()->blocking_executor();
  // The awaitable is named and the initiation is not: g++ 12 may destroy
  // temporaries in a co_await operand twice. No cancellation slot is installed,
  // so the waiter stays until the job has run (the job uses its frame).
  auto op = boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
      [pool](auto handler, std::move_only_function<void()>* job) {
        // Keeps the waiter's executor alive until the resumption is posted.
        auto home = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
        boost::asio::post(pool, [job, handler = std::move(handler), home = std::move(home)]() mutable {
          (*job)();
          auto ex = home.get_executor();
          boost::asio::post(ex, std::move(handler));
          home.reset();
        });
      },
      boost::asio::use_awaitable, &work);
  co_await std::move(op);
}

}  // namespace db_bridge_detail
}  // namespace hadrel::db
