#include <hadrel_util/runtime.hpp>

#include <hadrel_util/stderr_line.hpp>
#include <hadrel_util/thread_name.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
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

#include <pthread.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>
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

struct RuntimeState;

// How long work may wait behind busy workers, with nothing else happening,
// before the watchdog starts another worker for it.
constexpr std::chrono::milliseconds kWorkerStallTime{1};

// The threads of one pool, started when work would otherwise wait for them:
// every started thread costs its stack and its allocator state, so a process
// that never needs them never pays for them. Safe for concurrent use.
//
// Blocking pool: a thread starts whenever the queued and running jobs
// outnumber the started threads (jobs may run long). Workers: a worker that
// queues work takes it itself once its (short) handler returns, so only work
// from outside the workers (input, timers' owners, other threads) that finds
// every worker busy starts one; work left queued behind busy workers is looked
// at again by the runtime's watchdog after kWorkerStallTime.
class ThreadGroup {
 public:
  enum class Kind { workers, blocking };

  ThreadGroup(RuntimeState* owner, Kind kind, std::size_t limit) : owner_(owner), kind_(kind), limit_(limit) {}

  std::size_t limit() const noexcept { return limit_; }
  std::size_t started() const noexcept { return started_.load(std::memory_order_acquire); }
  std::size_t queued() const noexcept { return queued_.load(std::memory_order_relaxed); }

  // Called as work is queued for a thread of this group. `continuation`: work
  // a worker queues behind its own handler, which no other thread can take
  // before that handler returns.
  void on_queued(bool continuation = false);

  // Called on a worker that hands a job to the blocking pool (and may wait for it).
  void on_member_waits();
  // Called on a worker that holds its thread until such a job has run.
  void on_member_blocks();

  // Whether work of this group waits with every running thread busy while a
  // parked thread could take it, or one more could start. Used by the watchdog.
  bool stalled() const noexcept {
    const std::size_t started_now = started();
    const std::size_t parked_now = parked();
    const std::size_t running = started_now - std::min(parked_now, started_now);
    return (parked_now > 0 || started_now < limit_) && queued() > 0 &&
           busy_.load(std::memory_order_relaxed) >= running;
  }

  // The demand test of the blocking pool, re-checked by grow() under its lock.
  bool needs_thread() const noexcept {
    if (kind_ == Kind::workers) return stalled();
    const std::size_t started_now = started();
    if (started_now >= limit_) return false;
    const std::size_t demand = busy_.load(std::memory_order_relaxed) + queued();
    return demand > started_now;
  }

  // Workers that ran out of work: one of them waits in the event loop, where
  // it takes input, timers and posted work; the others park, so that an event
  // wakes the one thread that handles it instead of also waking a second one
  // to watch for the next. A parked worker comes back when work finds every
  // running worker busy (on_queued, the watchdog).
  std::size_t parked() const noexcept { return parked_.load(std::memory_order_acquire); }

  // True when the calling worker is now the one waiting in the event loop;
  // false when another already waits there.
  bool enter_loop_wait() noexcept;
  // The calling worker stopped waiting in the event loop (it took work or
  // returned from its wait); no-op when it was not waiting.
  static void leave_loop_wait() noexcept;
  // Blocks the calling worker until unpark_one() picks it or the runtime
  // stops. After kIdleAfter parked, `on_idle` runs once when given.
  void park(void (*on_idle)());
  // Wakes one parked worker; false when none is parked.
  bool unpark_one();
  // Wakes every parked worker for good (shutdown).
  void release_parked();
  // Wakes every parked worker to answer a memory-return request; they park on.
  void wake_parked();

  // Marks the calling thread busy while one piece of this group's work runs;
  // nested (inline) work on the same thread counts once.
  class BusyScope {
   public:
    BusyScope(ThreadGroup* group, bool dequeued);
    ~BusyScope();
    BusyScope(const BusyScope&) = delete;
    BusyScope& operator=(const BusyScope&) = delete;

   private:
    ThreadGroup* group_;
  };

  // Marks the calling thread as one of this group's.
  void adopt_current_thread() noexcept { membership() = Membership{this, 0}; }
  static bool current_thread_in(const ThreadGroup* group) noexcept { return membership().group == group; }
  std::atomic<std::size_t>& started_counter() noexcept { return started_; }
  // Queued pieces taken by a thread so far: progress, as the watchdog sees it.
  std::uint64_t taken() const noexcept { return taken_.load(std::memory_order_relaxed); }

 private:
  struct Membership {
    ThreadGroup* group = nullptr;
    int depth = 0;              // nesting of busy scopes on this thread
    bool waits_in_loop = false;  // counted in loop_waiters_
  };
  static Membership& membership() noexcept {
    thread_local Membership current;
    return current;
  }

  RuntimeState* const owner_;
  const Kind kind_;
  const std::size_t limit_;
  std::atomic<std::size_t> started_{0};
  std::atomic<std::size_t> busy_{0};
  std::atomic<std::size_t> queued_{0};
  std::atomic<std::uint64_t> taken_{0};
  std::atomic<std::size_t> loop_waiters_{0};
  std::atomic<std::size_t> parked_{0};  // parked and not yet picked
  std::mutex park_mutex_;
  std::condition_variable park_wake_;
  std::size_t unpark_tokens_ = 0;  // guarded by park_mutex_
  bool released_ = false;          // guarded by park_mutex_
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
  // The blocking pool: a second event loop, run by threads of its own.
  runtime_internal::OwnedIoContext blocking;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> blocking_guard{blocking.get_executor()};
  std::unique_ptr<ThreadGroup> workers;
  std::unique_ptr<ThreadGroup> blockers;
  std::string worker_thread_name;
  void (*on_thread_idle)() = nullptr;
  // Bumped by Runtime::return_freed_memory(); each thread runs the idle
  // callback once per bump (see answer_memory_return).
  std::atomic<std::uint64_t> memory_return_asked{0};
  Runtime* owner = nullptr;
  std::mutex threads_mutex;
  std::vector<std::thread> threads;  // guarded by threads_mutex
  bool accepting_threads = true;     // guarded by threads_mutex
  std::mutex shutdown_mutex;
  bool shut_down = false;  // guarded by shutdown_mutex
  std::atomic<bool> stopping{false};

  // The watchdog: a thread started at the first arming that wakes once per
  // arming, after the stall time, to start a worker if work still waits.
  std::atomic<bool> watchdog_armed{false};
  std::atomic<bool> watchdog_rearmed{false};
  std::mutex watchdog_mutex;
  std::condition_variable watchdog_wake;
  std::thread watchdog;                  // guarded by watchdog_mutex
  bool watchdog_stop = false;            // guarded by watchdog_mutex
  std::chrono::steady_clock::time_point watchdog_deadline;  // guarded by watchdog_mutex

  // Starts one more thread of `group` while it still needs one unless it is
  // full or the runtime stops. Failures are reported: work then waits for the
  // threads already running.
  void grow(ThreadGroup& group);
  void start_thread_locked(ThreadGroup& group);
  void arm_watchdog();
  void run_watchdog();
  void stop_watchdog();
};

void ThreadGroup::on_queued(bool continuation) {
  queued_.fetch_add(1, std::memory_order_relaxed);
  // Neither another worker nor the watchdog could help with it.
  if (continuation && current_thread_in(this)) return;
  if (kind_ == Kind::blocking) {
    if (!needs_thread()) return;
    // Work often signals its waiter as its last step, and the waiter queues
    // the next piece before that thread has left its busy scope: give it the
    // moment it needs instead of starting a thread for nothing.
    std::this_thread::yield();
    if (needs_thread()) owner_->grow(*this);
    return;
  }
  if (!stalled()) return;
  // A worker queueing work takes it itself once its handler returns, unless
  // the handler then holds on: the watchdog looks again after the stall time.
  if (current_thread_in(this)) {
    owner_->arm_watchdog();
  } else {
    owner_->grow(*this);
  }
}

void ThreadGroup::on_member_waits() {
  // Most hand-overs are awaited: the worker goes on to take what it queued as
  // soon as its handler returns, so waking another for it now is a wasted
  // hand-over. A worker that does block on the job is seen by the watchdog.
  if (stalled()) owner_->arm_watchdog();
}

void ThreadGroup::on_member_blocks() {
  if (stalled()) owner_->grow(*this);
}

ThreadGroup::BusyScope::BusyScope(ThreadGroup* group, bool dequeued) : group_(group) {
  Membership& me = membership();
  if (me.group == group_) leave_loop_wait();
  if (me.group != group_ || me.depth++ == 0) group_->busy_.fetch_add(1, std::memory_order_relaxed);
  if (!dequeued) return;
  group_->queued_.fetch_sub(1, std::memory_order_relaxed);
  group_->taken_.fetch_add(1, std::memory_order_relaxed);
  // More work waits behind this piece with every worker busy: look again
  // after the stall time.
  if (group_->kind_ == Kind::workers && group_->stalled()) group_->owner_->arm_watchdog();
}

ThreadGroup::BusyScope::~BusyScope() {
  Membership& me = membership();
  if (me.group == group_ && --me.depth != 0) return;
  group_->busy_.fetch_sub(1, std::memory_order_relaxed);
}

// How long a runtime thread must have been without work before the idle
// callback runs: a thread between two requests of a busy client never pays it.
constexpr std::chrono::milliseconds kIdleAfter{100};

// The last memory-return request this thread answered.
thread_local std::uint64_t memory_return_answered = 0;

bool memory_return_pending(const RuntimeState& impl) noexcept {
  return impl.on_thread_idle != nullptr &&
         impl.memory_return_asked.load(std::memory_order_acquire) != memory_return_answered;
}

// Blocks freed on this thread for another thread's heap stay with that heap
// until its own thread collects: a run's working memory, spread over every
// thread it hopped across, is given back only when each of them answers.
void answer_memory_return(const RuntimeState& impl) {
  if (!memory_return_pending(impl)) return;
  memory_return_answered = impl.memory_return_asked.load(std::memory_order_acquire);
  impl.on_thread_idle();
}

bool ThreadGroup::enter_loop_wait() noexcept {
  if (loop_waiters_.fetch_add(1, std::memory_order_acq_rel) != 0) {
    loop_waiters_.fetch_sub(1, std::memory_order_acq_rel);
    return false;
  }
  membership().waits_in_loop = true;
  return true;
}

void ThreadGroup::leave_loop_wait() noexcept {
  Membership& me = membership();
  if (!me.waits_in_loop) return;
  me.waits_in_loop = false;
  me.group->loop_waiters_.fetch_sub(1, std::memory_order_acq_rel);
}

void ThreadGroup::park(void (*on_idle)()) {
  std::unique_lock lock(park_mutex_);
  if (released_) return;
  parked_.fetch_add(1, std::memory_order_acq_rel);
  const auto picked = [this] { return unpark_tokens_ > 0 || released_; };
  if (on_idle != nullptr && !park_wake_.wait_for(lock, kIdleAfter, picked)) {
    lock.unlock();
    on_idle();
    lock.lock();
  }
  for (;;) {
    park_wake_.wait(lock, [&] { return picked() || memory_return_pending(*owner_); });
    if (picked()) break;
    lock.unlock();
    answer_memory_return(*owner_);
    lock.lock();
  }
  if (unpark_tokens_ > 0) {
    --unpark_tokens_;  // unpark_one() took it off the parked count
  } else {
    parked_.fetch_sub(1, std::memory_order_acq_rel);
  }
}

bool ThreadGroup::unpark_one() {
  std::lock_guard lock(park_mutex_);
  if (parked_.load(std::memory_order_acquire) == 0) return false;
  parked_.fetch_sub(1, std::memory_order_acq_rel);
  ++unpark_tokens_;
  park_wake_.notify_one();
  return true;
}

void ThreadGroup::release_parked() {
  std::lock_guard lock(park_mutex_);
  released_ = true;
  park_wake_.notify_all();
}

void ThreadGroup::wake_parked() {
  std::lock_guard lock(park_mutex_);
  park_wake_.notify_all();
}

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
      group.on_queued(boost::asio::query(inner_, boost::asio::execution::relationship) ==
                      boost::asio::execution::relationship.continuation);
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
    // A worker handing over work may wait for it on the spot.
    if (ThreadGroup::current_thread_in(impl_->workers.get())) impl_->workers->on_member_waits();
    group.on_queued();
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

// A blocking-pool thread's loop: io_context::run(), except that a thread that has
// worked and then found nothing to do for kIdleAfter calls the idle callback
// once before it waits on.
void run_event_loop(boost::asio::io_context& loop, const RuntimeState& impl) {
  void (*const on_idle)() = impl.on_thread_idle;
  if (on_idle == nullptr) {
    loop.run();
    return;
  }
  bool worked = false;
  while (!loop.stopped()) {
    answer_memory_return(impl);
    if (loop.poll_one() != 0) {
      worked = true;
      continue;
    }
    if (worked && loop.run_one_for(kIdleAfter) == 0 && !loop.stopped()) {
      on_idle();
      worked = false;
      continue;
    }
    if (!worked) worked = loop.run_one() != 0;
  }
}

// A worker's loop: as run_event_loop(), except that a worker that runs out
// of work while another already waits in the event loop parks instead. The
// waiting worker has been handed whatever was queued meanwhile, so a worker
// parks without looking at the queue first.
void run_worker_loop(boost::asio::io_context& loop, ThreadGroup& group, const RuntimeState& impl) {
  void (*const on_idle)() = impl.on_thread_idle;
  bool worked = false;
  while (!loop.stopped()) {
    answer_memory_return(impl);
    if (!group.enter_loop_wait()) {
      group.park(worked ? on_idle : nullptr);
      worked = false;
      continue;
    }
    if (worked && on_idle != nullptr) {
      const std::size_t ran = loop.run_one_for(kIdleAfter);
      ThreadGroup::leave_loop_wait();
      if (ran == 0 && !loop.stopped()) {
        on_idle();
        worked = false;
      }
      continue;
    }
    const std::size_t ran = loop.run_one();
    ThreadGroup::leave_loop_wait();
    worked = worked || ran != 0;
  }
}

void RuntimeState::start_thread_locked(ThreadGroup& group) {
  Runtime* self = owner;
  RuntimeState* impl = this;
  if (&group == workers.get()) {
    threads.emplace_back([self, impl, group = &group, name = worker_thread_name] {
      group->adopt_current_thread();
      set_current_thread_name(name);
      runtime_internal::current_runtime = self;
      runtime_internal::run_until_stopped(
          [impl, group] { run_worker_loop(impl->io, *group, *impl); });
    });
  } else {
    threads.emplace_back([self, impl, group = &group] {
      group->adopt_current_thread();
      set_current_thread_name(runtime_internal::kBlockingThreadName);
      runtime_internal::current_runtime = self;
      runtime_internal::run_until_stopped([impl] { run_event_loop(impl->blocking, *impl); });
    });
  }
  group.started_counter().fetch_add(1, std::memory_order_release);
}

void RuntimeState::grow(ThreadGroup& group) {
  std::lock_guard lock(threads_mutex);
  if (!accepting_threads || !group.needs_thread()) return;
  if (group.unpark_one()) return;
  if (group.started() >= group.limit()) return;
  try {
    start_thread_locked(group);
  } catch (const std::exception& e) {
    write_stderr_line(fmt::format("[tolvane-core] runtime could not start another thread: {}", e.what()));
  }
}

void RuntimeState::arm_watchdog() {
  // Already watching: the watchdog keeps looking for as long as arms keep coming.
  if (watchdog_armed.exchange(true, std::memory_order_acq_rel)) {
    watchdog_rearmed.store(true, std::memory_order_relaxed);
    return;
  }
  std::lock_guard lock(watchdog_mutex);
  if (watchdog_stop) return;
  watchdog_deadline = std::chrono::steady_clock::now() + kWorkerStallTime;
  if (!watchdog.joinable()) {
    try {
      watchdog = std::thread([this] { run_watchdog(); });
    } catch (const std::exception& e) {
      write_stderr_line(fmt::format("[tolvane-core] runtime could not start its watchdog: {}", e.what()));
      watchdog_armed.store(false, std::memory_order_release);
      return;
    }
  }
  watchdog_wake.notify_one();
}

void RuntimeState::run_watchdog() {
  // Named for the operating system only: the watchdog neither logs nor
  // allocates until it starts a worker.
  (void)::pthread_setname_np(::pthread_self(), "hadrel-watchdog");
  std::unique_lock lock(watchdog_mutex);
  for (;;) {
    watchdog_wake.wait(lock, [this] { return watchdog_stop || watchdog_armed.load(std::memory_order_acquire); });
    if (watchdog_stop) return;
    const std::uint64_t taken_when_armed = workers->taken();
    if (watchdog_wake.wait_until(lock, watchdog_deadline, [this] { return watchdog_stop; })) return;
    lock.unlock();
    // Work still waits behind busy workers: with no queued piece taken in the
    // meantime a worker is held, so start another; while the queue moves,
    // only look again later.
    const bool stalled = workers->stalled();
    if (stalled && workers->taken() == taken_when_armed) grow(*workers);
    lock.lock();
    // Armed again meanwhile (a steady stream of requests): keep watching
    // rather than being woken for every one of them.
    const bool rearmed = watchdog_rearmed.exchange(false, std::memory_order_relaxed);
    if ((stalled || rearmed) && !watchdog_stop) {
      watchdog_deadline = std::chrono::steady_clock::now() + kWorkerStallTime;
    } else {
      watchdog_armed.store(false, std::memory_order_release);
    }
  }
}

void RuntimeState::stop_watchdog() {
  {
    std::lock_guard lock(watchdog_mutex);
    watchdog_stop = true;
  }
  watchdog_wake.notify_one();
  if (watchdog.joinable()) watchdog.join();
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
    impl->on_thread_idle = options.on_thread_idle;
    using Kind = runtime_internal::ThreadGroup::Kind;
    impl->workers = std::make_unique<runtime_internal::ThreadGroup>(impl, Kind::workers, workers);
    impl->blockers = std::make_unique<runtime_internal::ThreadGroup>(impl, Kind::blocking, blocking);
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

void Runtime::worker_blocks() {
  if (runtime_internal::ThreadGroup::current_thread_in(impl_->workers.get())) impl_->workers->on_member_blocks();
}

Runtime::ThreadCounts Runtime::started_threads() const noexcept {
  return ThreadCounts{impl_->workers->started(), impl_->blockers->started()};
}

void Runtime::return_freed_memory() {
  Impl& impl = *impl_;
  if (impl.on_thread_idle == nullptr || impl.stopping) return;
  impl.memory_return_asked.fetch_add(1, std::memory_order_acq_rel);
  if (runtime_internal::current_runtime == this) runtime_internal::answer_memory_return(impl);
  impl.workers->wake_parked();
  // An empty handler wakes a thread waiting in its event loop; it answers
  // before it waits again. Plain executors: no busy counting, no thread start.
  const auto counts = started_threads();
  for (std::size_t i = 0; i < counts.workers; ++i) boost::asio::post(impl.io.get_executor(), [] {});
  for (std::size_t i = 0; i < counts.blocking; ++i) boost::asio::post(impl.blocking.get_executor(), [] {});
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
  impl_->stop_watchdog();
  impl_->guard.reset();
  impl_->blocking_guard.reset();
  impl_->io.stop();
  impl_->blocking.stop();
  // Parked workers see the stopped loop once released.
  impl_->workers->release_parked();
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
