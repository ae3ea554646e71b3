#include <hadrel_util/runtime.hpp>
#include <hadrel_util/thread_name.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <stdexcept>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

namespace hadrel::util {
// A named namespace: a coroutine frame holding a type of an unnamed namespace
// draws -Wsubobject-linkage once unity builds batch this file.
namespace runtime_test_support {

struct WorkerView {
  Runtime* current;
  std::string thread_name;
};

// Jobs that each wait until `together` of them run at once (or every job of
// the batch has started), with a generous time-out against a hang; `peak` is
// the largest number seen running together.
struct Rendezvous {
  explicit Rendezvous(int jobs) : total(jobs) {}
  std::mutex mutex;
  std::condition_variable changed;
  const int total;
  int started = 0;
  int running = 0;
  int peak = 0;
  int finished = 0;

  void run_until(int together) {
    std::unique_lock lock(mutex);
    ++started;
    peak = std::max(peak, ++running);
    changed.notify_all();
    changed.wait_for(lock, std::chrono::seconds(10), [&] { return running >= together || started == total; });
    --running;
    ++finished;
    changed.notify_all();
  }
  void wait_finished() {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, std::chrono::seconds(20), [&] { return finished == total; });
  }
};

}  // namespace runtime_test_support

namespace {

using runtime_test_support::Rendezvous;
using runtime_test_support::WorkerView;

boost::asio::awaitable<WorkerView> observe_worker() { co_return WorkerView{Runtime::current(), current_thread_name()}; }

boost::asio::awaitable<std::unique_ptr<int>> make_boxed(int v) { co_return std::make_unique<int>(v); }

boost::asio::awaitable<void> throw_runtime_error() {
  throw std::runtime_error("from the coroutine");
  co_return;
}

boost::asio::awaitable<void> nested_block_on(Runtime* rt, bool* refused) {
  try {
    rt->block_on(observe_worker());
  } catch (const std::logic_error&) {
    *refused = true;
  }
  co_return;
}

std::unique_ptr<Runtime> small_runtime(std::string worker_name = "hadrel-worker") {
  RuntimeOptions options;
  options.worker_threads = 2;
  options.blocking_threads = 1;
  options.worker_thread_name = std::move(worker_name);
  auto rt = Runtime::create(std::move(options));
  EXPECT_TRUE(rt.has_value());
  return std::move(*rt);
}

TEST(Runtime, CurrentIsSetOnlyOnItsThreads) {
  auto rt = small_runtime();
  EXPECT_EQ(Runtime::current(), nullptr);
  const auto worker = rt->block_on(observe_worker());
  EXPECT_EQ(worker.current, rt.get());
  EXPECT_EQ(worker.thread_name, "hadrel-worker");

  std::promise<WorkerView> seen;
  boost::asio::post(rt->blocking_executor(),
                    [&] { seen.set_value(WorkerView{Runtime::current(), current_thread_name()}); });
  const auto blocking = seen.get_future().get();
  EXPECT_EQ(blocking.current, rt.get());
  EXPECT_EQ(blocking.thread_name, "hadrel-blocking");

  EXPECT_EQ(small_runtime("custom-worker")->block_on(observe_worker()).thread_name, "custom-worker");
}

TEST(Runtime, BlockOnReturnsTheValueAndRethrows) {
  auto rt = small_runtime();
  EXPECT_EQ(*rt->block_on(make_boxed(7)), 7);
  EXPECT_THROW(
      {
        try {
          rt->block_on(throw_runtime_error());
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "from the coroutine");
          throw;
        }
      },
      std::runtime_error);
}

TEST(Runtime, BlockOnRefusesWorkerThreadsAndAStoppedRuntime) {
  auto rt = small_runtime();
  bool refused = false;
  rt->block_on(nested_block_on(rt.get(), &refused));
  EXPECT_TRUE(refused);

  rt->shutdown();
  rt->shutdown();  // idempotent
  EXPECT_THROW(rt->block_on(observe_worker()), std::logic_error);
}

boost::asio::awaitable<void> meet(Rendezvous* rendezvous, int expected) {
  rendezvous->run_until(expected);
  co_return;
}

TEST(Runtime, StartsOneThreadOfEachAndGrowsWhileAllAreBusy) {
  RuntimeOptions options;
  options.worker_threads = 3;
  options.blocking_threads = 4;
  auto rt = std::move(*Runtime::create(std::move(options)));
  EXPECT_EQ(rt->started_threads().workers, 1u);
  EXPECT_EQ(rt->started_threads().blocking, 1u);

  // Four blocking jobs that only finish together: the pool must grow to four.
  Rendezvous blocking(4);
  for (int i = 0; i < 4; ++i) boost::asio::post(rt->blocking_executor(), [&] { blocking.run_until(4); });
  blocking.wait_finished();
  EXPECT_EQ(blocking.peak, 4);
  EXPECT_EQ(rt->started_threads().blocking, 4u);

  // Never beyond the limit: six more jobs run at most four at a time.
  Rendezvous capped(6);
  for (int i = 0; i < 6; ++i) boost::asio::post(rt->blocking_executor(), [&] { capped.run_until(4); });
  capped.wait_finished();
  EXPECT_EQ(capped.peak, 4);
  EXPECT_EQ(rt->started_threads().blocking, 4u);

  // Workers: three handlers that hold their thread until all three run.
  Rendezvous workers(3);
  std::vector<std::future<void>> done;
  for (int i = 0; i < 3; ++i) done.push_back(boost::asio::co_spawn(rt->executor(), meet(&workers, 3), boost::asio::use_future));
  for (auto& f : done) f.get();
  EXPECT_EQ(workers.peak, 3);
  EXPECT_EQ(rt->started_threads().workers, 3u);

  // Idle workers beyond the one waiting for events park; work that finds the
  // running ones busy brings them back instead of starting new threads.
  Rendezvous again(3);
  done.clear();
  for (int i = 0; i < 3; ++i) done.push_back(boost::asio::co_spawn(rt->executor(), meet(&again, 3), boost::asio::use_future));
  for (auto& f : done) f.get();
  EXPECT_EQ(again.peak, 3);
  EXPECT_EQ(rt->started_threads().workers, 3u);
}

// A worker that queues work expects to take it itself; when it then holds its
// thread instead, the watchdog starts the workers the queued work needs.
boost::asio::awaitable<void> queue_and_hold(Rendezvous* rendezvous, int count) {
  auto executor = co_await boost::asio::this_coro::executor;
  for (int i = 1; i < count; ++i) boost::asio::post(executor, [rendezvous, count] { rendezvous->run_until(count); });
  rendezvous->run_until(count);
}

TEST(Runtime, WorkQueuedBehindAHeldWorkerGetsAWorkerOfItsOwn) {
  RuntimeOptions options;
  options.worker_threads = 3;
  options.blocking_threads = 1;
  auto rt = std::move(*Runtime::create(std::move(options)));
  Rendezvous held(3);
  rt->block_on(queue_and_hold(&held, 3));
  held.wait_finished();
  EXPECT_EQ(held.peak, 3);
  EXPECT_EQ(rt->started_threads().workers, 3u);
}

// A worker that queues work and then blocks on a job of the blocking pool (a
// synchronous wait) does not take that work itself: another worker must.
boost::asio::awaitable<bool> queue_then_wait_on_pool(Runtime* rt) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto queued = std::make_shared<std::promise<void>>();
  std::shared_future<void> queued_ran = queued->get_future().share();
  boost::asio::post(executor, [queued] { queued->set_value(); });
  std::promise<bool> job;
  auto job_result = job.get_future();
  boost::asio::post(rt->blocking_executor(), [&job, queued_ran] {
    job.set_value(queued_ran.wait_for(std::chrono::seconds(10)) == std::future_status::ready);
  });
  co_return job_result.get();
}

TEST(Runtime, WorkQueuedByAWorkerBlockedOnThePoolGetsAnotherWorker) {
  RuntimeOptions options;
  options.worker_threads = 2;
  options.blocking_threads = 1;
  auto rt = std::move(*Runtime::create(std::move(options)));
  EXPECT_TRUE(rt->block_on(queue_then_wait_on_pool(rt.get())));
  EXPECT_EQ(rt->started_threads().workers, 2u);
}

// A worker that says it will hold its thread on the job hands what it queued
// to another worker at once, before it waits.
boost::asio::awaitable<std::size_t> queue_then_block_on_pool(Runtime* rt) {
  auto executor = co_await boost::asio::this_coro::executor;
  std::promise<void> queued;
  auto queued_ran = queued.get_future();
  boost::asio::post(executor, [&queued] { queued.set_value(); });
  std::promise<void> job;
  auto job_done = job.get_future();
  boost::asio::post(rt->blocking_executor(), [&job] { job.set_value(); });
  rt->worker_blocks();
  const std::size_t workers = rt->started_threads().workers;
  job_done.get();
  queued_ran.get();
  co_return workers;
}

TEST(Runtime, AWorkerThatBlocksOnThePoolHandsItsQueuedWorkOnAtOnce) {
  RuntimeOptions options;
  options.worker_threads = 2;
  options.blocking_threads = 1;
  auto rt = std::move(*Runtime::create(std::move(options)));
  EXPECT_EQ(rt->block_on(queue_then_block_on_pool(rt.get())), 2u);
}

// The idle callback: called on a thread that worked and then found nothing to
// do, once per idle stretch, on workers and blocking threads alike.
std::mutex idle_mutex;
std::condition_variable idle_seen;
std::vector<std::string> idle_threads;

void note_idle() {
  std::lock_guard lock(idle_mutex);
  idle_threads.push_back(current_thread_name());
  idle_seen.notify_all();
}

// A runtime of `workers` workers and one blocking thread calling `on_idle`.
std::unique_ptr<Runtime> runtime_with_idle_callback(std::size_t workers, void (*on_idle)()) {
  RuntimeOptions options;
  options.worker_threads = workers;
  options.blocking_threads = 1;
  options.on_thread_idle = on_idle;
  return std::move(*Runtime::create(std::move(options)));
}

// Gives the blocking thread a piece of work and waits for it.
void work_on_blocking_pool(Runtime& rt) {
  std::promise<void> ran;
  boost::asio::post(rt.blocking_executor(), [&] { ran.set_value(); });
  ran.get_future().get();
}

TEST(Runtime, ThreadsThatRanOutOfWorkCallTheIdleCallbackOnce) {
  auto rt = runtime_with_idle_callback(1, note_idle);
  rt->block_on(observe_worker());
  work_on_blocking_pool(*rt);

  std::unique_lock lock(idle_mutex);
  ASSERT_TRUE(idle_seen.wait_for(lock, std::chrono::seconds(10), [] { return idle_threads.size() >= 2; }));
  std::vector<std::string> names = idle_threads;
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"hadrel-blocking", "hadrel-worker"}));
}

// A memory-return request reaches threads that already went idle: parked
// workers, the worker waiting in the event loop and blocking threads.
std::set<std::thread::id> answered_threads;

void note_answer() {
  std::lock_guard lock(idle_mutex);
  answered_threads.insert(std::this_thread::get_id());
  idle_seen.notify_all();
}

TEST(Runtime, MemoryReturnRequestReachesEveryIdleThread) {
  auto rt = runtime_with_idle_callback(3, note_answer);
  Rendezvous held(3);
  rt->block_on(queue_and_hold(&held, 3));
  held.wait_finished();
  work_on_blocking_pool(*rt);
  ASSERT_EQ(rt->started_threads().workers, 3u);
  ASSERT_EQ(rt->started_threads().blocking, 1u);

  // Each thread's own idle call comes first; after it a thread waits without end.
  std::unique_lock lock(idle_mutex);
  ASSERT_TRUE(idle_seen.wait_for(lock, std::chrono::seconds(10), [] { return answered_threads.size() == 4; }));
  answered_threads.clear();
  lock.unlock();

  rt->return_freed_memory();
  lock.lock();
  EXPECT_TRUE(idle_seen.wait_for(lock, std::chrono::seconds(10), [] { return answered_threads.size() == 4; }));
}

}  // namespace
}  // namespace hadrel::util
