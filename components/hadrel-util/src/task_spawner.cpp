#include <hadrel_util/task_spawner.hpp>

#include <hadrel_util/one_shot_event.hpp>

#include <hadrel_util/stderr_line.hpp>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <unordered_map>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

namespace hadrel::util {
namespace task_spawner_internal {

using Strand = boost::asio::strand<boost::asio::any_io_executor>;

constexpr auto kAfterAbortWait = std::chrono::milliseconds(100);

// Ends a task early by cancelling its current wait. Each task runs on its own
// strand and the signal is only touched there: a cancellation signal is not
// thread-safe.
struct AbortHandle : std::enable_shared_from_this<AbortHandle> {
  explicit AbortHandle(Strand s) : strand(std::move(s)) {}

  void abort() {
    abort_requested.store(true, std::memory_order_release);
    boost::asio::post(strand, [self = shared_from_this()] {
      if (!self->finished) self->signal.emit(boost::asio::cancellation_type::terminal);
    });
  }

  Strand strand;
  boost::asio::cancellation_signal signal;  // on strand only
  bool finished = false;                    // on strand only
  std::atomic<bool> abort_requested{false};
};

// Counts the supervised tasks still alive; once closed, its event fires when
// the count reaches zero.
class TaskTracker {
 public:
  void add() {
    std::lock_guard lock(mutex_);
    ++live_;
  }
  void release() {
    std::lock_guard lock(mutex_);
    --live_;
    if (closed_ && live_ == 0) drained_.set();
  }
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    if (live_ == 0) drained_.set();
  }
  boost::asio::awaitable<bool> wait_for(std::chrono::steady_clock::duration timeout) {
    return drained_.wait_for(timeout);
  }

 private:
  std::mutex mutex_;
  std::size_t live_ = 0;  // guarded by mutex_
  bool closed_ = false;   // guarded by mutex_
  OneShotEvent drained_;
};

struct RegistryEntry {
  std::shared_ptr<AbortHandle> abort;
  TaskDescriptor descriptor;
};

struct SharedState {
  explicit SharedState(boost::asio::any_io_executor ex) : executor(std::move(ex)) {}

  boost::asio::any_io_executor executor;
  TaskTracker tracker;
  CancellationToken root;
  std::atomic<std::uint64_t> next_id{1};
  std::atomic<std::uint64_t> accepted{0};
  std::atomic<std::uint64_t> completed{0};
  std::atomic<std::uint64_t> cancelled{0};
  std::atomic<std::uint64_t> failed{0};
  std::atomic<std::uint64_t> panicked{0};
  // Held for a whole admission so shutdown's close cannot interleave with it.
  // Lock order: lifecycle, then registry_mutex.
  std::mutex lifecycle;
  std::mutex registry_mutex;
  std::unordered_map<std::uint64_t, RegistryEntry> registry;  // guarded by registry_mutex
  mutable std::mutex failures_mutex;
  std::vector<TaskFailureRecord> failures;  // guarded by failures_mutex
  std::atomic<bool> accepting{true};
};

enum class Outcome { returned, returned_after_cancellation, aborted, panicked };

void record_failure(SharedState& st, std::string message, const TaskDescriptor& task, TaskFailureKind kind) {
  std::lock_guard lock(st.failures_mutex);
  st.failures.push_back(TaskFailureRecord{std::move(message), task, kind});
}

void finish_task(SharedState& st, const TaskDescriptor& task, Outcome outcome, std::string panic_message) {
  std::optional<RegistryEntry> removed;  // dropped outside the lock
  {
    std::lock_guard lock(st.registry_mutex);
    if (auto it = st.registry.find(task.id); it != st.registry.end()) {
      removed = std::move(it->second);
      st.registry.erase(it);
    }
  }
  switch (outcome) {
    case Outcome::returned:
      st.completed.fetch_add(1);
      break;
    case Outcome::returned_after_cancellation:
      st.cancelled.fetch_add(1);
      break;
    case Outcome::aborted:
      st.cancelled.fetch_add(1);
      record_failure(st, "task was aborted", task, TaskFailureKind::aborted);
      break;
    case Outcome::panicked:
      st.panicked.fetch_add(1);
      st.failed.fetch_add(1);
      record_failure(st, std::move(panic_message), task, TaskFailureKind::panicked);
      break;
  }
}

bool is_abort_ending(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& err) {
    return err.code() == boost::asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

// Keeps the factory, and so what its body captured, alive until the body's
// frame is gone (parameters are destroyed in reverse order).
boost::asio::awaitable<void> run_made_body(std::shared_ptr<TaskSpawner::MakeBody> keep_factory,
                                           boost::asio::awaitable<void> body) {
  (void)keep_factory;
  co_await std::move(body);
}

// Either a ready body (spawn) or a factory given a child token (spawn_cancellable).
struct BodySource {
  std::optional<boost::asio::awaitable<void>> body;
  std::shared_ptr<TaskSpawner::MakeBody> factory;
};

std::expected<std::uint64_t, SpawnError> admit_task(const std::shared_ptr<SharedState>& st, TaskDescriptor task,
                                                    BodySource source) {
  std::lock_guard lifecycle(st->lifecycle);
  if (!st->accepting.load()) return std::unexpected(SpawnError::shutting_down);

  std::optional<CancellationToken> token;
  boost::asio::awaitable<void> body;
  if (source.factory) {
    token = st->root.child_token();
    body = run_made_body(source.factory, (*source.factory)(*token));
  } else {
    body = std::move(*source.body);
  }
  // Counted once the body exists, so a factory that throws leaves no trace.
  st->accepted.fetch_add(1);
  task.id = st->next_id.fetch_add(1);

  auto abort = std::make_shared<AbortHandle>(boost::asio::make_strand(st->executor));
  // Registered and tracked before the body can run, so its end always finds
  // its entry; shutdown, which could abort it, waits for the lifecycle lock.
  {
    std::lock_guard lock(st->registry_mutex);
    st->registry.insert_or_assign(task.id, RegistryEntry{abort, task});
  }
  st->tracker.add();

  const std::uint64_t id = task.id;
  // The completion handler is the task's supervisor; it runs on the task's strand.
  auto supervisor = [st, task = std::move(task), abort, token = std::move(token)](std::exception_ptr e) mutable {
    abort->finished = true;
    Outcome outcome = Outcome::returned;
    std::string message;
    if (!e) {
      outcome = token && token->is_cancelled() ? Outcome::returned_after_cancellation : Outcome::returned;
    } else if (abort->abort_requested.load(std::memory_order_acquire) && is_abort_ending(e)) {
      outcome = Outcome::aborted;
    } else {
      outcome = Outcome::panicked;
      message = panic_text(e);
    }
    finish_task(*st, task, outcome, std::move(message));
    token.reset();
    st->tracker.release();
  };
  // Started by a post, never inline: a body that spawns before its first
  // suspension would otherwise run under the lifecycle lock and deadlock on it.
  // An abort posts to the same strand later, so it finds the slot bound.
  boost::asio::post(abort->strand, [abort, body = std::move(body), supervisor = std::move(supervisor)]() mutable {
    boost::asio::co_spawn(abort->strand, std::move(body),
                          boost::asio::bind_cancellation_slot(abort->signal.slot(), std::move(supervisor)));
  });
  return id;
}

boost::asio::awaitable<ShutdownReport> shutdown_spawner(std::shared_ptr<SharedState> st,
                                                       std::chrono::milliseconds grace) {
  {
    std::lock_guard lifecycle(st->lifecycle);
    st->accepting.store(false);
    st->tracker.close();
  }
  st->root.cancel();

  ShutdownReport report;
  if (co_await st->tracker.wait_for(grace)) {
    report.graceful = true;
  } else {
    std::vector<RegistryEntry> taken;
    {
      std::lock_guard lock(st->registry_mutex);
      taken.reserve(st->registry.size());
      for (auto& [id, entry] : st->registry) taken.push_back(std::move(entry));
      st->registry.clear();
    }
    std::sort(taken.begin(), taken.end(),
              [](const RegistryEntry& a, const RegistryEntry& b) { return a.descriptor.id < b.descriptor.id; });
    // Recorded before the abort, so this record always precedes the one the
    // task's supervisor leaves.
    for (const auto& entry : taken) {
      st->failed.fetch_add(1);
      record_failure(*st, "task exceeded shutdown grace period", entry.descriptor,
                     TaskFailureKind::exceeded_shutdown_grace);
      entry.abort->abort();
    }
    (void)co_await st->tracker.wait_for(kAfterAbortWait);
    report.timed_out = taken.size();
  }
  report.accepted = st->accepted.load();
  report.completed = st->completed.load();
  report.cancelled = st->cancelled.load();
  report.failed = st->failed.load();
  report.panicked = st->panicked.load();
  co_return report;
}

Runtime& legacy_runtime() {
  // Never destroyed: callers may hold its executor until the process ends.
  static Runtime* const runtime = [] {
    RuntimeOptions options;
    options.worker_thread_name = "hadrel-task-spawner-legacy";
    auto created = Runtime::create(std::move(options));
    if (!created) {
      write_stderr_line("failed to create legacy TaskSpawner runtime: " + created.error());
      std::abort();
    }
    return created->release();
  }();
  return *runtime;
}

}  // namespace task_spawner_internal

std::string panic_text(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (const std::string& text) {
    return text;
  } catch (const char* text) {
    if (text != nullptr) return text;
  } catch (...) {
  }
  return "task panicked";
}

std::string_view spawn_error_message(SpawnError error) noexcept {
  switch (error) {
    case SpawnError::runtime_unavailable:
      return "task runtime is unavailable";
    case SpawnError::shutting_down:
      return "task supervisor is shutting down";
  }
  return "task runtime is unavailable";
}

TaskSpawner::TaskSpawner(std::shared_ptr<task_spawner_internal::SharedState> state) : state_(std::move(state)) {}

std::expected<TaskSpawner, SpawnError> TaskSpawner::create() {
  Runtime* runtime = Runtime::current();
  if (runtime == nullptr) return std::unexpected(SpawnError::runtime_unavailable);
  return create_on(runtime->executor());
}

TaskSpawner TaskSpawner::create_on(boost::asio::any_io_executor executor) {
  return TaskSpawner(std::make_shared<task_spawner_internal::SharedState>(std::move(executor)));
}

std::expected<std::uint64_t, SpawnError> TaskSpawner::spawn(std::string name, std::optional<std::string> first_label,
                                                            std::optional<std::string> second_label,
                                                            std::uint8_t task_class, boost::asio::awaitable<void> body) {
  TaskDescriptor task{std::move(name), 0, std::move(first_label), std::move(second_label), task_class};
  return task_spawner_internal::admit_task(state_, std::move(task), {std::move(body), nullptr});
}

std::expected<std::uint64_t, SpawnError> TaskSpawner::spawn_cancellable(std::string name,
                                                                        std::optional<std::string> first_label,
                                                                        std::optional<std::string> second_label,
                                                                        std::uint8_t task_class, MakeBody make_body) {
  TaskDescriptor task{std::move(name), 0, std::move(first_label), std::move(second_label), task_class};
  auto factory = std::make_shared<MakeBody>(std::move(make_body));
  return task_spawner_internal::admit_task(state_, std::move(task), {std::nullopt, std::move(factory)});
}

boost::asio::awaitable<ShutdownReport> TaskSpawner::shutdown(std::chrono::milliseconds grace) const {
  return task_spawner_internal::shutdown_spawner(state_, grace);
}

std::vector<TaskFailureRecord> TaskSpawner::failures() const {
  std::lock_guard lock(state_->failures_mutex);
  return state_->failures;
}

Runtime& task_runtime_handle() {
  if (Runtime* runtime = Runtime::current()) return *runtime;
  return task_spawner_internal::legacy_runtime();
}

}  // namespace hadrel::util
