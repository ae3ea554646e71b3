#include <hadrel_db/connection.hpp>
#include <hadrel_db/db_bridge.hpp>

#include <future>
#include <thread>

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>
#include <hadrel_util/runtime.hpp>

namespace hadrel::db {
namespace db_bridge_test {

struct Seen {
  std::thread::id caller;
  std::thread::id worker;
  bool on_worker = false;
};

// Posts a database call to `executor` and reports where it ran.
Seen call_from(const boost::asio::any_io_executor& executor) {
  std::promise<Seen> promise;
  auto future = promise.get_future();
  boost::asio::post(executor, [&promise] {
    Seen seen;
    seen.caller = std::this_thread::get_id();
    seen.on_worker = on_runtime_worker_thread();
    seen.worker = run_db_call([] {
      auto conn = open_memory_connection();
      EXPECT_TRUE(conn && conn->execute("CREATE TABLE t (x)"));
      return std::this_thread::get_id();
    });
    promise.set_value(seen);
  });
  return future.get();
}

TEST(DbBridge, RunsOnTheCallingThreadUnlessItIsARuntimeWorker) {
  EXPECT_FALSE(on_runtime_worker_thread());
  EXPECT_EQ(run_db_call([] { return std::this_thread::get_id(); }), std::this_thread::get_id());

  hadrel::util::RuntimeOptions options;
  options.worker_threads = 1;
  options.blocking_threads = 1;
  auto runtime = hadrel::util::Runtime::create(options);
  ASSERT_TRUE(runtime);

  const Seen from_worker = call_from((*runtime)->executor());
  EXPECT_TRUE(from_worker.on_worker);
  EXPECT_NE(from_worker.worker, from_worker.caller);

  const Seen from_pool = call_from((*runtime)->blocking_executor());
  EXPECT_FALSE(from_pool.on_worker);
  EXPECT_EQ(from_pool.worker, from_pool.caller);
  EXPECT_EQ(from_worker.worker, from_pool.caller);  // the worker's call ran on the pool's only thread
}

TEST(DbBridge, ExceptionsReachTheCaller) {
  EXPECT_THROW(run_db_call([]() -> int { throw std::runtime_error("boom"); }), std::runtime_error);
}

}  // namespace db_bridge_test
}  // namespace hadrel::db
