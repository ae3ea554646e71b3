#include <hadrel_lib/agent/run/run_store.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <hadrel_core/core_state.hpp>
#include <hadrel_util/runtime.hpp>

namespace hadrel::app::agent_run {
namespace run_store_detail {

boost::asio::awaitable<void> locked_work(std::shared_ptr<core::CoreConnection> store, std::shared_ptr<StoreWork> work) {
  core::CoreDbLock lock(*store);
  work->run(lock.connection());
  co_return;
}

}  // namespace run_store_detail

boost::asio::awaitable<void> run_store_work(std::shared_ptr<core::CoreConnection> store, std::shared_ptr<StoreWork> work) {
  util::Runtime* runtime = util::Runtime::current();
  if (runtime == nullptr) {
    core::CoreDbLock lock(*store);
    work->run(lock.connection());
    co_return;
  }
  auto job = run_store_detail::locked_work(std::move(store), std::move(work));
  auto spawned = boost::asio::co_spawn(runtime->blocking_executor(), std::move(job), boost::asio::use_awaitable);
  co_await std::move(spawned);
}

}  // namespace hadrel::app::agent_run
