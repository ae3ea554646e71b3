#include <hadrel_db/db_bridge.hpp>

#include <future>
#include <stdexcept>

#include <boost/asio/post.hpp>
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
  try {
    finished.get();
  } catch (const std::future_error&) {
    // The pool dropped the job unrun: the runtime is shutting down.
    throw std::runtime_error("database call dropped: the runtime is shutting down");
  }
}

}  // namespace db_bridge_detail
}  // namespace hadrel::db
