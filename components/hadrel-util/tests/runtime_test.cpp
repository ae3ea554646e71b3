#include <hadrel_util/runtime.hpp>
#include <hadrel_util/thread_name.hpp>

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>

#include <boost/asio/post.hpp>

namespace hadrel::util {
// A named namespace: a coroutine frame holding a type of an unnamed namespace
// draws -Wsubobject-linkage once unity builds batch this file.
namespace runtime_test_support {

struct WorkerView {
  Runtime* current;
  std::string thread_name;
};

}  // namespace runtime_test_support

namespace {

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

}  // namespace
}  // namespace hadrel::util
