#include <hadrel_db/connection.hpp>
#include <hadrel_db/db_bridge.hpp>

#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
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

// Runs `task` on the runtime's workers and waits at most `bound` for it.
template <class T>
std::optional<T> run_on_workers(hadrel::util::Runtime& runtime, boost::asio::awaitable<T> task,
                                std::chrono::seconds bound = std::chrono::seconds(10)) {
  std::promise<T> promise;
  auto future = promise.get_future();
  boost::asio::co_spawn(runtime.executor(), std::move(task), [&promise](std::exception_ptr e, T value) {
    if (e) {
      promise.set_exception(e);
    } else {
      promise.set_value(std::move(value));
    }
  });
  if (future.wait_for(bound) != std::future_status::ready) return std::nullopt;
  return future.get();
}

std::unique_ptr<hadrel::util::Runtime> one_worker_runtime() {
  hadrel::util::RuntimeOptions options;
  options.worker_threads = 1;
  options.blocking_threads = 1;
  auto runtime = hadrel::util::Runtime::create(options);
  EXPECT_TRUE(runtime);
  return std::move(*runtime);
}

// Jobs are named types: a lambda written in a coroutine has no linkage, and
// the job's frame holding one draws a warning once unity builds batch this file.

// Waits for a step that only the runtime's single worker can take.
struct WaitForTheWorkerJob {
  boost::asio::any_io_executor worker;
  std::promise<void>* released;
  std::future<void>* release;
  std::thread::id caller;

  bool operator()() const {
    boost::asio::post(worker, [promise = released] { promise->set_value(); });
    const bool freed = release->wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    return freed && std::this_thread::get_id() != caller && !on_runtime_worker_thread();
  }
};

struct SevenJob {
  int operator()() const { return 7; }
};

struct CountingJob {
  int* ran;
  void operator()() const { ++*ran; }
};

struct ThrowingJob {
  int operator()() const { throw std::runtime_error("boom"); }
};

// The job finishes only if the worker is free while the job runs.
boost::asio::awaitable<bool> job_leaves_the_worker_free(boost::asio::any_io_executor worker) {
  std::promise<void> released;
  auto release = released.get_future();
  const auto caller = std::this_thread::get_id();
  auto job = run_db_job(WaitForTheWorkerJob{worker, &released, &release, caller});
  const bool ok = co_await std::move(job);
  co_return ok && std::this_thread::get_id() == caller;  // resumed on the worker
}

TEST(DbBridge, AJobRunsOnTheBlockingPoolWhileTheWorkerGoesOn) {
  auto runtime = one_worker_runtime();
  const auto ok = run_on_workers(*runtime, job_leaves_the_worker_free(runtime->executor()));
  ASSERT_TRUE(ok.has_value()) << "the job never finished";
  EXPECT_TRUE(*ok);
}

boost::asio::awaitable<int> job_results_and_failures() {
  auto value = run_db_job(SevenJob{});
  const int seven = co_await std::move(value);
  int ran = 0;
  auto nothing = run_db_job(CountingJob{&ran});
  co_await std::move(nothing);
  bool thrown = false;
  try {
    auto failing = run_db_job(ThrowingJob{});
    co_await std::move(failing);
  } catch (const std::runtime_error& e) {
    thrown = std::string_view(e.what()) == "boom";
  }
  co_return thrown ? seven + ran : -1;
}

TEST(DbBridge, AJobHandsBackItsResultOrItsException) {
  auto runtime = one_worker_runtime();
  EXPECT_EQ(run_on_workers(*runtime, job_results_and_failures()), 8);
  // On an event loop of no runtime the job runs in place.
  boost::asio::io_context plain;
  std::optional<int> in_place;
  boost::asio::co_spawn(plain, job_results_and_failures(), [&](std::exception_ptr, int v) { in_place = v; });
  plain.run();
  EXPECT_EQ(in_place, 8);
}

}  // namespace db_bridge_test
}  // namespace hadrel::db
