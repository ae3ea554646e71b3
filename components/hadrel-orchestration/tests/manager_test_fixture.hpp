// A run manager over a migrated store on a real runtime, with scripted run
// bodies: each body records when it starts and ends, can hold until the test
// releases it, and returns the outcome the test chose.
#pragma once

#include <hadrel_orchestration/run_manager/manager.hpp>
#include <hadrel_util/runtime.hpp>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <functional>
#include <mutex>
#include <stdexcept>

#include "orchestration_test_store.hpp"

namespace hadrel::orchestration::manager_test {

using boost::asio::awaitable;

// A store whose writes can be made to fail; everything else goes to the database.
class FaultyStore final : public RunLifecycleStore {
 public:
  explicit FaultyStore(std::string path) : inner_(std::move(path)) {}
  std::atomic<bool> fail_queue{false};
  std::atomic<bool> fail_wait{false};
  std::atomic<bool> fail_terminal{false};

  awaitable<LifecycleResult<bool>> has_wait_barrier(std::string session_id) override {
    return inner_.has_wait_barrier(std::move(session_id));
  }
  awaitable<LifecycleStatus> ensure_run_queued(QueuedRunRow run) override { return mark_run_queued(std::move(run)); }
  awaitable<LifecycleStatus> mark_run_queued(QueuedRunRow run) override {
    if (fail_queue) return refused("queue write refused");
    return inner_.mark_run_queued(std::move(run));
  }
  awaitable<LifecycleStatus> resume_run_running(std::string run_id, std::int64_t generation) override {
    return inner_.resume_run_running(std::move(run_id), generation);
  }
  awaitable<LifecycleStatus> start_queued_run(std::string run_id, std::int64_t expected, std::int64_t next) override {
    return inner_.start_queued_run(std::move(run_id), expected, next);
  }
  awaitable<LifecycleStatus> request_run_cancel(std::string run_id, CancelReason reason) override {
    return inner_.request_run_cancel(std::move(run_id), std::move(reason));
  }
  awaitable<LifecycleStatus> enter_run_wait(std::string run_id, std::int64_t generation, WaitKind kind,
                                            std::string wait_id) override {
    if (fail_wait) return refused("wait write refused");
    return inner_.enter_run_wait(std::move(run_id), generation, kind, std::move(wait_id));
  }
  awaitable<LifecycleStatus> persist_run_terminal(std::string run_id, std::int64_t generation,
                                                  RunTerminalOutcome outcome) override {
    if (fail_terminal) return refused("disk full");
    return inner_.persist_run_terminal(std::move(run_id), generation, std::move(outcome));
  }
  awaitable<LifecycleStatus> persist_unstarted_run_terminal(std::string run_id, std::int64_t generation,
                                                            RunTerminalOutcome outcome) override {
    if (fail_terminal) return refused("disk full");
    return inner_.persist_unstarted_run_terminal(std::move(run_id), generation, std::move(outcome));
  }
  awaitable<LifecycleStatus> fail_run(std::string run_id, std::string code) override {
    return inner_.fail_run(std::move(run_id), std::move(code));
  }

 private:
  static awaitable<LifecycleStatus> refused(std::string text) { co_return std::unexpected(std::move(text)); }
  DbRunLifecycleStore inner_;
};

// What one scripted run does.
struct Script {
  util::CancellationToken started;  // cancelled when the body begins
  util::CancellationToken release;  // the body holds until this is cancelled (or its run is)
  bool hold = false;
  std::function<RunWorkerOutcome(const RunWorkerContext&)> finish = [](const RunWorkerContext&) {
    return RunWorkerOutcome::succeeded({1, 2, 3});
  };
  std::atomic<int> starts{0};
};

class RunManagerFixture : public test_store::MigratedStore {
 protected:
  void SetUp() override {
    MigratedStore::SetUp();
    util::RuntimeOptions options;
    options.worker_threads = 4;
    options.blocking_threads = 4;
    runtime_ = std::move(*util::Runtime::create(options));
    store_ = std::make_shared<FaultyStore>(path_);
    make_manager({});
  }
  // Every run still held ends before the runtime goes.
  void TearDown() override {
    (void)runtime_->block_on(manager().shutdown(std::chrono::seconds(10)));
    runtime_->shutdown();
    MigratedStore::TearDown();
  }
  void make_manager(AdmissionConfig admission, std::size_t lane_capacity = 20) {
    admission_ = RunAdmissionController::create(admission);
    manager_.emplace(RunManagerConfig{admission_, "db:" + path_, store_, nullptr, lane_capacity});
  }
  RunManager& manager() { return *manager_; }

  // The body every scripted run executes.
  std::shared_ptr<RunWorkerFactory> factory_for(std::shared_ptr<Script> script) {
    return make_run_worker_factory([this, script](RunWorkerContext ctx) -> awaitable<RunWorkerOutcome> {
      script->starts.fetch_add(1);
      log("start:" + ctx.spec.run_id);
      script->started.cancel();
      if (script->hold) {
        using namespace boost::asio::experimental::awaitable_operators;
        auto released = script->release.cancelled();
        auto cancelled = ctx.cancel.cancelled();
        auto either = std::move(released) || std::move(cancelled);
        co_await std::move(either);
      }
      log("end:" + ctx.spec.run_id);
      if (ctx.cancel.is_cancelled() && !script->release.is_cancelled()) {
        co_return RunWorkerOutcome::cancelled(CancelReason::user_requested());
      }
      co_return script->finish(ctx);
    });
  }

  QueuedRun queued(const std::string& run_id, const std::string& session_id, std::shared_ptr<Script> script,
                   bool queue_behind = true) {
    QueuedRun run;
    run.spec.run_id = run_id;
    run.spec.session_id = session_id;
    run.spec.queue_behind = queue_behind;
    run.factory = factory_for(std::move(script));
    return run;
  }

  // Seeds the accepted row and submits; the result's receiver says how the run ended.
  SubmitResult submit(QueuedRun run, bool seed = true) {
    if (seed) insert_run(run.spec.run_id, run.spec.session_id, run.spec.source);
    SubmitOptions options{manager().issue_submission_permit(), false};
    return runtime_->block_on(manager().submit_run(std::move(run), std::move(options)));
  }

  std::optional<RunTerminalOutcome> outcome_of(SubmitResult& result) {
    return runtime_->block_on(result.completion.wait());
  }
  void wait_started(const Script& script) { runtime_->block_on(script.started.cancelled()); }

  void log(std::string entry) {
    std::lock_guard lock(log_mutex_);
    log_.push_back(std::move(entry));
  }
  std::vector<std::string> logged() {
    std::lock_guard lock(log_mutex_);
    return log_;
  }

  // Yields on the runtime until `ready` holds (or gives up); never sleeps.
  bool settle_until(const std::function<bool()>& ready) {
    for (int i = 0; i < 200000 && !ready(); ++i) {
      runtime_->block_on([]() -> awaitable<void> {
        auto executor = co_await boost::asio::this_coro::executor;
        auto yielding = boost::asio::post(executor, boost::asio::use_awaitable);
        co_await std::move(yielding);
      }());
    }
    return ready();
  }

  std::unique_ptr<util::Runtime> runtime_;
  std::shared_ptr<FaultyStore> store_;
  std::shared_ptr<RunAdmissionController> admission_;
  std::optional<RunManager> manager_;
  std::mutex log_mutex_;
  std::vector<std::string> log_;
};

}  // namespace hadrel::orchestration::manager_test
