// SQL work of a run on the core's shared main-store connection: one job runs
// under the connection's lock on the blocking pool of the current runtime (in
// place outside one), so a run never blocks an asynchronous worker on SQL and
// never holds the lock across a suspension.
#pragma once

#include <memory>
#include <optional>
#include <type_traits>

#include <boost/asio/awaitable.hpp>

#include <hadrel_db/connection.hpp>

namespace hadrel::core {
class CoreConnection;
}  // namespace hadrel::core

namespace hadrel::app::agent_run {

// One piece of SQL work; held by a shared pointer so no callable crosses a coroutine parameter by value.
class StoreWork {
 public:
  virtual ~StoreWork() = default;
  virtual void run(db::DbConnection& conn) = 0;
};

boost::asio::awaitable<void> run_store_work(std::shared_ptr<core::CoreConnection> store, std::shared_ptr<StoreWork> work);

template <class Job>
class StoreJob final : public StoreWork {
 public:
  using Result = std::invoke_result_t<Job&, db::DbConnection&>;
  explicit StoreJob(Job job) : job_(std::move(job)) {}
  void run(db::DbConnection& conn) override { result.emplace(job_(conn)); }
  std::optional<Result> result;

 private:
  Job job_;
};

template <class Job>
boost::asio::awaitable<std::invoke_result_t<Job&, db::DbConnection&>> run_store_job(
    std::shared_ptr<core::CoreConnection> store, Job job) {
  auto work = std::make_shared<StoreJob<Job>>(std::move(job));
  // Operands are named: g++ 12 may destroy temporaries of a co_await operand twice.
  auto task = run_store_work(std::move(store), work);
  co_await std::move(task);
  co_return std::move(*work->result);
}

}  // namespace hadrel::app::agent_run
