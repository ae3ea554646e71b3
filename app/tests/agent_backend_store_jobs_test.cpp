// The store work of the session methods and of the store-backed product
// commands runs on the blocking pool: while it waits for the core lock, the
// runtime's only worker still answers other requests.
#include <future>

#include <boost/asio/co_spawn.hpp>

#include <hadrel_lib/host/agent_backend.hpp>
#include <hadrel_util/runtime.hpp>

#include "session_commands_store.hpp"

namespace hadrel::app {
namespace agent_backend_store_jobs_test {

using product_dispatch::session_commands_store::SessionCommandStore;

constexpr auto kBound = std::chrono::seconds(10);

// Starts `op` on the runtime and hands back whether it succeeded.
template <class T>
std::future<bool> start_op(util::Runtime& runtime, device_agent::StdioBackend::Op<T> op) {
  auto promise = std::make_shared<std::promise<bool>>();
  auto done = promise->get_future();
  boost::asio::co_spawn(runtime.executor(), std::move(op), [promise](std::exception_ptr e, auto result) {
    promise->set_value(!e && result.has_value());
  });
  return done;
}

class StoreJobs : public SessionCommandStore {
 protected:
  void SetUp() override {
    SessionCommandStore::SetUp();
    if (HasFatalFailure()) return;
    util::RuntimeOptions options;
    options.worker_threads = 1;
    options.blocking_threads = 2;
    auto created = util::Runtime::create(options);
    ASSERT_TRUE(created);
    runtime_ = std::move(*created);
    backend_ = std::make_shared<AgentBackend>(AgentBackendConfig{dir_.string(), std::nullopt, std::nullopt, core_, nullptr});
  }
  void TearDown() override {
    runtime_.reset();
    SessionCommandStore::TearDown();
  }

  std::unique_ptr<util::Runtime> runtime_;
  std::shared_ptr<AgentBackend> backend_;
};

TEST_F(StoreJobs, WaitingForTheCoreLockHoldsNoWorker) {
  std::vector<std::future<bool>> waiting;
  {
    auto held = core::core_db_lock(*core_);
    waiting.push_back(start_op(*runtime_, backend_->list_rpc_sessions()));
    waiting.push_back(start_op(*runtime_, backend_->create_rpc_session(device_agent::SessionCreateRequest{})));
    waiting.push_back(start_op(*runtime_, backend_->invoke_rpc_command("list_sessions", nlohmann::json::object())));
    waiting.push_back(start_op(*runtime_, backend_->invoke_rpc_command("list_providers", nlohmann::json::object())));

    auto health = std::make_shared<std::promise<bool>>();
    auto answered = health->get_future();
    auto snapshot = [backend = backend_]() -> boost::asio::awaitable<nlohmann::json> {
      co_return nlohmann::json::parse(backend->backend_health().text);
    };
    boost::asio::co_spawn(runtime_->executor(), snapshot(),
                          [health](std::exception_ptr e, nlohmann::json snapshot) {
                            health->set_value(!e && snapshot["ok"] == true);
                          });
    ASSERT_EQ(answered.wait_for(kBound), std::future_status::ready) << "the worker is held by store work";
    EXPECT_TRUE(answered.get());
    for (auto& op : waiting) EXPECT_NE(op.wait_for(std::chrono::milliseconds(0)), std::future_status::ready);
  }
  for (auto& op : waiting) {
    ASSERT_EQ(op.wait_for(kBound), std::future_status::ready);
    EXPECT_TRUE(op.get());
  }
}

}  // namespace agent_backend_store_jobs_test
}  // namespace hadrel::app
