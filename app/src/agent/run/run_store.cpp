#include <hadrel_lib/agent/run/run_store.hpp>

#include <hadrel_core/core_state.hpp>
#include <hadrel_db/db_bridge.hpp>

namespace hadrel::app::agent_run {
namespace run_store_detail {

// A named type: a lambda in a coroutine frame has no linkage in unity builds.
struct LockedStoreWork {
  std::shared_ptr<core::CoreConnection> store;
  std::shared_ptr<StoreWork> work;
  void operator()() const {
    core::CoreDbLock lock(*store);
    work->run(lock.connection());
  }
};

}  // namespace run_store_detail

boost::asio::awaitable<void> run_store_work(std::shared_ptr<core::CoreConnection> store, std::shared_ptr<StoreWork> work) {
  // One plain post to the blocking pool and one back: no coroutine is spawned for the job.
  auto job = db::run_db_job(run_store_detail::LockedStoreWork{std::move(store), std::move(work)});
  co_await std::move(job);
}

}  // namespace hadrel::app::agent_run
