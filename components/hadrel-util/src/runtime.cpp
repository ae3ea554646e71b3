#include <hadrel_util/runtime.hpp>

#include <hadrel_util/stderr_line.hpp>
#include <hadrel_util/thread_name.hpp>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <exception>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>

namespace hadrel::util {
namespace runtime_internal {

thread_local Runtime* current_runtime = nullptr;

constexpr const char* kBlockingThreadName = "hadrel-blocking";

// Both contexts expose shutdown() so pending handlers can be destroyed while
// both are still alive: handlers of one may hold work on the other.
class OwnedIoContext : public boost::asio::io_context {
 public:
  using boost::asio::execution_context::shutdown;
};

class OwnedThreadPool : public boost::asio::thread_pool {
 public:
  // No threads of its own: ours attach, so they carry our names.
  OwnedThreadPool() : boost::asio::thread_pool(0) {}
  using boost::asio::execution_context::shutdown;
};

std::size_t processor_count() {
  return std::max<std::size_t>(1, std::thread::hardware_concurrency());
}

// A handler that throws ends run(); the loop goes on serving the others.
template <class Run>
void run_until_stopped(Run run) {
  for (;;) {
    try {
      run();
      return;
    } catch (const std::exception& e) {
      write_stderr_line(fmt::format("[tolvane-core] uncaught exception on runtime thread {}: {}",
                                    current_thread_name(), e.what()));
    } catch (...) {
      write_stderr_line(fmt::format("[tolvane-core] uncaught exception on runtime thread {}", current_thread_name()));
    }
  }
}

// The threads of one pool, started when work would otherwise wait for them:
// every started thread costs its stack and its allocator state, so a process
// that never needs them never pays for them. Safe for concurrent use.
class ThreadGroup {
 public:
  explicit ThreadGroup(std::size_t limit) : limit_(limit) {}

  std::size_t limit() const noexcept { return limit_; }
  std::size_t started() const noexcept { return started_.load(std::memory_order_acquire); }

  // Called before work is queued for a thread of this group.
  void note_queued() noexcept { queued_.fetch_add(1, std::memory_order_relaxed); }

  // True when the work queued and running outnumbers the started threads.
  bool needs_thread() const noexcept {
    const std::size_t started_now = started_.load(std::memory_order_acquire);
    if (started_now >= limit_) return false;
    return busy_.load(std::memory_order_relaxed) + queued_.load(std::memory_order_relaxed) > started_now;
  }

  // Marks the calling thread busy while one piece of this group's work runs;
  // nested (inline) work on the same thread counts once.
  class BusyScope {
   public:
    BusyScope(ThreadGroup* group, bool dequeued) noexcept : group_(group) {
      if (depth_of(group_)++ == 0) group_->busy_.fetch_add(1, std::memory_order_relaxed);
      if (dequeued) group_->queued_.fetch_sub(1, std::memory_order_relaxed);
    }
    ~BusyScope() {
      if (--depth_of(group_) == 0) group_->busy_.fetch_sub(1, std::memory_order_relaxed);
    }
    BusyScope(const BusyScope&) = delete;
    BusyScope& operator=(const BusyScope&) = delete;

   private:
    static int& depth_of(ThreadGroup* group) noexcept {
      thread_local ThreadGroup* owner = nullptr;
      thread_local int depth = 0;
      if (owner != group) {
        owner = group;
        depth = 0;
      }
      return depth;
    }
    ThreadGroup* group_;
  };

  std::atomic<std::size_t>& started_counter() noexcept { return started_; }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> started_{0};
  std::atomic<std::size_t> busy_{0};
  std::atomic<std::size_t> queued_{0};
};

// Runs queued work inside a busy scope of its group.
template <class F>
struct CountedWork {
  ThreadGroup* group;
  F work;
  bool queued;

  void operator()() {
    ThreadGroup::BusyScope busy(group, queued);
    std::move(work)();
  }
};

template <class F>
CountedWork<std::decay_t<F>> counted(ThreadGroup* group, F&& work, bool queued) {
  return CountedWork<std::decay_t<F>>{group, std::forward<F>(work), queued};
}

struct RuntimeState {
  runtime_internal::OwnedIoContext io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{io.get_executor()};
  runtime_internal::OwnedThreadPool blocking;
  std::unique_ptr<ThreadGroup> workers;
  std::unique_ptr<ThreadGroup> blockers;
  std::string worker_thread_name;
  Runtime* owner = nullptr;
  std::mutex threads_mutex;
  std::vector<std::thread> threads;  // guarded by threads_mutex
  bool accepting_threads = true;     // guarded by threads_mutex
  std::mutex shutdown_mutex;
  bool shut_down = false;  // guarded by shutdown_mutex
  std::atomic<bool> stopping{false};

  // Starts one more thread of `group` unless it is full or the runtime stops.
  // Failures are reported: work then waits for the threads already running.
  void grow(ThreadGroup& group);
  void start_thread_locked(ThreadGroup& group);
};

// The event loop's executor as the runtime hands it out: the io_context's own,
// plus starting another worker when queued work finds every started one busy.
template <class Inner>
class WorkerExecutor {
 public:
  WorkerExecutor(Inner inner, RuntimeState* impl) noexcept : inner_(std::move(inner)), impl_(impl) {}

  template <class Property>
  auto query(const Property& property) const -> decltype(boost::asio::query(std::declval<const Inner&>(), property)) {
    return boost::asio::query(inner_, property);
  }

  template <class Property>
  auto require(const Property& property) const
      -> WorkerExecutor<std::decay_t<decltype(boost::asio::require(std::declval<const Inner&>(), property))>> {
    return {boost::asio::require(inner_, property), impl_};
  }

  template <class Property>
  auto prefer(const Property& property) const
      -> WorkerExecutor<std::decay_t<decltype(boost::asio::prefer(std::declval<const Inner&>(), property))>> {
    return {boost::asio::prefer(inner_, property), impl_};
  }

  template <class F>
  void execute(F&& work) const {
    const bool inline_run = boost::asio::query(inner_, boost::asio::execution::blocking) !=
                                boost::asio::execution::blocking.never &&
                            inner_.running_in_this_thread();
    ThreadGroup& group = *impl_->workers;
    if (!inline_run) {
      group.note_queued();
      if (group.needs_thread()) impl_->grow(group);
    }
    inner_.execute(counted(&group, std::forward<F>(work), !inline_run));
  }

  bool running_in_this_thread() const noexcept { return inner_.running_in_this_thread(); }

  friend bool operator==(const WorkerExecutor& a, const WorkerExecutor& b) noexcept {
    return a.impl_ == b.impl_ && a.inner_ == b.inner_;
  }
  friend bool operator!=(const WorkerExecutor& a, const WorkerExecutor& b) noexcept { return !(a == b); }

 private:
  Inner inner_;
  RuntimeState* impl_;
};

// The blocking pool's executor: work never runs inline, and a thread is
// started whenever more work is waiting than started threads are free.
class BlockingExecutor {
 public:
  explicit BlockingExecutor(RuntimeState* impl) noexcept : impl_(impl) {}

  boost::asio::execution_context& query(boost::asio::execution::context_t) const noexcept { return impl_->blocking; }
  static constexpr boost::asio::execution::blocking_t query(boost::asio::execution::blocking_t) noexcept {
    return boost::asio::execution::blocking.never;
  }
  BlockingExecutor require(boost::asio::execution::blocking_t::never_t) const noexcept { return *this; }

  template <class F>
  void execute(F&& work) const {
    ThreadGroup& group = *impl_->blockers;
    group.note_queued();
    if (group.needs_thread()) impl_->grow(group);
    boost::asio::require(impl_->blocking.get_executor(), boost::asio::execution::blocking.never)
        .execute(counted(&group, std::forward<F>(work), true));
  }

  friend bool operator==(const BlockingExecutor& a, const BlockingExecutor& b) noexcept { return a.impl_ == b.impl_; }
  friend bool operator!=(const BlockingExecutor& a, const BlockingExecutor& b) noexcept { return !(a == b); }

 private:
  RuntimeState* impl_;
};

}  // namespace runtime_internal

struct Runtime::Impl : runtime_internal::RuntimeState {};

namespace runtime_internal {

void RuntimeState::start_thread_locked(ThreadGroup& group) {
  Runtime* self = owner;
  RuntimeState* impl = this;
  if (&group == workers.get()) {
    threads.emplace_back([self, impl, name = worker_thread_name] {
      set_current_thread_name(name);
      runtime_internal::current_runtime = self;
      runtime_internal::run_until_stopped([impl] { impl->io.run(); });
    });
  } else {
    threads.emplace_back([self, impl] {
      set_current_thread_name(runtime_internal::kBlockingThreadName);
      runtime_internal::current_runtime = self;
      runtime_internal::run_until_stopped([impl] { impl->blocking.attach(); });
    });
  }
  group.started_counter().fetch_add(1, std::memory_order_release);
}

void RuntimeState::grow(ThreadGroup& group) {
  std::lock_guard lock(threads_mutex);
  if (!accepting_threads || !group.needs_thread()) return;
  try {
    start_thread_locked(group);
  } catch (const std::exception& e) {
    write_stderr_line(fmt::format("[tolvane-core] runtime could not start another thread: {}", e.what()));
  }
}

}  // namespace runtime_internal

Runtime::Runtime() : impl_(std::make_unique<Impl>()) { impl_->owner = this; }

Runtime::~Runtime() {
  shutdown();
  // Destroy queued handlers of both contexts before either context goes away.
  impl_->io.shutdown();
  impl_->blocking.shutdown();
}

std::expected<std::unique_ptr<Runtime>, std::string> Runtime::create(Options options) {
  try {
    std::unique_ptr<Runtime> rt(new Runtime());
    const std::size_t workers = options.worker_threads ? options.worker_threads : runtime_internal::processor_count();
    const std::size_t blocking =
        options.blocking_threads ? options.blocking_threads : 2 * runtime_internal::processor_count();
    Impl* impl = rt->impl_.get();
    impl->worker_thread_name = std::move(options.worker_thread_name);
    impl->workers = std::make_unique<runtime_internal::ThreadGroup>(workers);
    impl->blockers = std::make_unique<runtime_internal::ThreadGroup>(blocking);
    // One thread of each from the start, so that a system refusing threads
    // shows up here; the others start when work waits for them.
    std::lock_guard lock(impl->threads_mutex);
    impl->threads.reserve(workers + blocking);
    impl->start_thread_locked(*impl->workers);
    impl->start_thread_locked(*impl->blockers);
    return rt;
  } catch (const std::exception& e) {
    // Threads already started are stopped and joined by the destructor.
    return std::unexpected(std::string(e.what()));
  }
}

boost::asio::any_io_executor Runtime::executor() const {
  return runtime_internal::WorkerExecutor<boost::asio::io_context::executor_type>(impl_->io.get_executor(),
                                                                                   impl_.get());
}

boost::asio::any_io_executor Runtime::blocking_executor() const {
  return runtime_internal::BlockingExecutor(impl_.get());
}

Runtime* Runtime::current() noexcept { return runtime_internal::current_runtime; }

bool Runtime::on_worker_thread() const noexcept { return impl_->io.get_executor().running_in_this_thread(); }

Runtime::ThreadCounts Runtime::started_threads() const noexcept {
  return ThreadCounts{impl_->workers->started(), impl_->blockers->started()};
}

void Runtime::shutdown() {
  std::lock_guard lock(impl_->shutdown_mutex);
  if (impl_->shut_down) return;
  if (runtime_internal::current_runtime == this) {
    // Joining our own thread cannot finish; this is a bug in the caller.
    write_stderr_line("[tolvane-core] runtime shut down from one of its own threads");
    std::abort();
  }
  impl_->stopping = true;
  {
    // No thread starts after this; the list is then only read here.
    std::lock_guard threads_lock(impl_->threads_mutex);
    impl_->accepting_threads = false;
  }
  impl_->guard.reset();
  impl_->io.stop();
  impl_->blocking.stop();
  for (auto& t : impl_->threads) {
    if (t.joinable()) t.join();
  }
  impl_->shut_down = true;
}

void Runtime::block_on(boost::asio::awaitable<void> task) {
  if (on_worker_thread()) {
    throw std::logic_error("block_on called on a worker thread of the runtime");
  }
  if (impl_->stopping) throw std::logic_error("block_on called after the runtime was shut down");
  std::promise<void> done;
  auto finished = done.get_future();
  boost::asio::co_spawn(executor(), std::move(task), [done = std::move(done)](std::exception_ptr e) mutable {
    if (e) {
      done.set_exception(std::move(e));
    } else {
      done.set_value();
    }
  });
  // A runtime shut down meanwhile destroys the handler: the broken promise ends the wait.
  finished.get();
}

}  // namespace hadrel::util
