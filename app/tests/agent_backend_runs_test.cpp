// agent.run admission and the run controls of the agent backend, over a
// scripted host run task.
#include <hadrel_lib/host/agent_backend.hpp>

#include <gtest/gtest.h>

#include <hadrel_orchestration/run_manager/run_control.hpp>
#include <hadrel_util/runtime.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <map>

namespace hadrel::app {
namespace agent_backend_runs_test {

using nlohmann::json;

// Starts nothing: each start answers as scripted; a "live" start leaves the
// control entry that agent.run registered, as a running run would.
class ScriptedRunHost final : public RpcRunHost {
 public:
  struct Script {
    RpcRunStartResult result = std::optional<std::string>{};
    bool ends_during_start = false;
  };
  std::map<std::string, Script> scripts;  // by run id; others start and stay live
  std::vector<RpcRunStartRequest> starts;
  std::vector<std::string> stops;
  std::optional<std::string> stop_error;

  boost::asio::awaitable<RpcRunStartResult> start(RpcRunStartRequest request) override {
    starts.push_back(request);
    auto it = scripts.find(request.run_id);
    if (it == scripts.end()) co_return std::optional<std::string>{};
    if (it->second.ends_during_start) orchestration::unregister_run_control(request.run_id);
    if (it->second.result && *it->second.result) orchestration::register_run_control(**it->second.result);
    co_return it->second.result;
  }
  boost::asio::awaitable<std::expected<void, std::string>> stop(std::string run_id) override {
    stops.push_back(run_id);
    if (stop_error) co_return std::unexpected(*stop_error);
    orchestration::cancel_registered_run(run_id);
    co_return std::expected<void, std::string>{};
  }
};

class AgentBackendRuns : public ::testing::Test {
 protected:
  AgentBackendRuns() : runtime_(std::move(util::Runtime::create({2, 2}).value())) {
    host_ = std::make_shared<ScriptedRunHost>();
    backend_ = std::make_shared<AgentBackend>(AgentBackendConfig{"/data", std::nullopt, std::nullopt, nullptr, host_});
  }
  ~AgentBackendRuns() override {
    for (const auto& id : ids_) orchestration::unregister_run_control(id);
  }

  // A run id unique to this test, so parallel tests never share control entries.
  std::string id(const std::string& name) {
    ids_.push_back(std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" + name);
    return ids_.back();
  }

  std::expected<std::string, device_agent::RpcError> run(json context, std::string goal = "goal") {
    return runtime_->block_on(backend_->start_rpc_run(std::move(goal), std::move(context)));
  }
  std::expected<void, device_agent::RpcError> pause(std::optional<std::string> run_id = {}) {
    return runtime_->block_on(backend_->pause_rpc_run({std::move(run_id)}));
  }
  std::expected<void, device_agent::RpcError> resume(std::optional<std::string> run_id = {}) {
    return runtime_->block_on(backend_->resume_rpc_run({std::move(run_id)}));
  }
  std::expected<void, device_agent::RpcError> stop(std::optional<std::string> run_id = {}) {
    return runtime_->block_on(backend_->stop_rpc_run({std::move(run_id)}));
  }

  std::unique_ptr<util::Runtime> runtime_;
  std::shared_ptr<ScriptedRunHost> host_;
  std::shared_ptr<AgentBackend> backend_;
  std::vector<std::string> ids_;
};

TEST(RpcRunRequest, ReadsTheContextInItsOrder) {
  auto plain = read_rpc_run_request("g", {{"sessionId", " s "}, {"runId", "   "}});
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->session_id, " s ");  // untrimmed
  EXPECT_EQ(plain->run_id.size(), kRpcRunIdLength);
  EXPECT_FALSE(plain->run_id_given);
  EXPECT_EQ(plain->mode, "execute");

  auto full = read_rpc_run_request(
      "g", {{"sessionId", "s"}, {"runId", "r"}, {"mode", "plan"}, {"entry", " document "}, {"contextWindow", "+4096"},
            {"knowledge_context", "snake"}, {"browserContext", "camel"}, {"browser_context", "snake"}});
  ASSERT_TRUE(full);
  EXPECT_EQ(full->run_id, "r");
  EXPECT_EQ(full->mode, "plan");
  EXPECT_EQ(full->options.entry, "document");
  EXPECT_EQ(full->context_window, 4096u);
  EXPECT_EQ(full->options.knowledge_context, "snake");
  EXPECT_EQ(full->options.browser_context, "camel");
  EXPECT_EQ(read_rpc_run_request("g", {{"sessionId", "s"}, {"entry", "chat"}})->options.entry, std::nullopt);

  auto handoff = read_rpc_run_request(
      "g", {{"sessionId", "s"}, {"runId", "r"}, {"workHandoffOperationId", "op:1"}, {"idempotencyKey", "op:1"}});
  ASSERT_TRUE(handoff);
  EXPECT_TRUE(handoff->work_handoff_context);
  auto follow_up = read_rpc_run_request(
      "g", {{"sessionId", "s"}, {"runId", "r"}, {"ownedWorkHandoffContinuationVersion", 1}, {"idempotencyKey", "k"}});
  ASSERT_TRUE(follow_up);
  EXPECT_TRUE(follow_up->continuation);
  auto both = read_rpc_run_request("g", {{"sessionId", "s"}, {"runId", "r"}, {"workHandoffOperationId", "op"},
                                         {"idempotencyKey", "op"}, {"ownedWorkHandoffContinuationVersion", 1}});
  EXPECT_EQ(both.error().message, "invalid owned handoff follow-up");
  auto unequal = read_rpc_run_request(
      "g", {{"sessionId", "s"}, {"runId", "r"}, {"workHandoffOperationId", "op"}, {"idempotencyKey", "other"}});
  EXPECT_EQ(unequal.error().message, "invalid work handoff run identity");
  EXPECT_EQ(read_rpc_run_request("g", {{"sessionId", "s"}, {"workHandoffOperationId", nullptr}}).error().message,
            "invalid work handoff operation ID");
}

TEST(RpcRunRequest, ContextWindowValues) {
  const std::vector<std::pair<json, std::optional<std::uint64_t>>> cases = {
      {json(8192), 8192u}, {json(8192.9), 8192u}, {json(0), std::nullopt}, {json(-5), std::nullopt},
      {json("+12"), 12u},  {json("12a"), std::nullopt}, {json("0"), std::nullopt},
      {json("99999999999999999999"), std::nullopt}, {json(true), std::nullopt}};
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(context_window_value({{"contextWindow", value}}), expected) << value.dump();
  }
}

TEST_F(AgentBackendRuns, AdmitsOneRunPerIdAndAtMostTen) {
  std::vector<std::string> live;
  for (int i = 0; i < 10; ++i) {
    live.push_back(id(std::to_string(i)));
    ASSERT_EQ(run({{"sessionId", "s"}, {"runId", live.back()}}), live.back());
  }
  auto duplicate = run({{"sessionId", "s"}, {"runId", live.front()}});
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(duplicate.error().code, -32001);
  EXPECT_EQ(duplicate.error().message, "an agent run is already active: " + live.front());
  EXPECT_FALSE(duplicate.error().data);

  const std::string eleventh = id("eleventh");
  auto full = run({{"sessionId", "s"}, {"runId", eleventh}});
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().code, -32001);
  EXPECT_EQ(full.error().message, "max concurrent agent runs (10) reached");
  ASSERT_TRUE(full.error().data);
  EXPECT_EQ((*full.error().data)["code"], "HADREL_MAX_CONCURRENT_RUNS");
  EXPECT_EQ((*full.error().data)["max"], 10);
  EXPECT_EQ((*full.error().data)["active"], 10);
  EXPECT_EQ((*full.error().data)["runIds"].size(), 10u);
  EXPECT_FALSE(orchestration::is_run_registered(eleventh));  // refused before anything was registered

  // One run ends: the next admission purges it first.
  orchestration::unregister_run_control(live.front());
  EXPECT_EQ(run({{"sessionId", "s"}, {"runId", eleventh}}), eleventh);
}

TEST_F(AgentBackendRuns, FailedAndRedirectedStartsLeaveNoTrace) {
  const std::string failing = id("failing");
  host_->scripts[failing].result = std::unexpected(std::string("start refused"));
  auto failed = run({{"sessionId", "s"}, {"runId", failing}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, -32603);
  EXPECT_EQ(failed.error().message, "start refused");
  EXPECT_FALSE(orchestration::is_run_registered(failing));
  EXPECT_TRUE(backend_->list_active_rpc_runs().empty());

  const std::string asked = id("asked");
  const std::string other = id("other");
  host_->scripts[asked].result = std::optional<std::string>(other);
  EXPECT_EQ(run({{"sessionId", "s"}, {"runId", asked}}), other);
  EXPECT_FALSE(orchestration::is_run_registered(asked));
  EXPECT_EQ(backend_->list_active_rpc_runs(), std::vector<std::string>{other});

  const std::string brief = id("brief");
  host_->scripts[brief].ends_during_start = true;
  EXPECT_EQ(run({{"sessionId", "s"}, {"runId", brief}}), brief);
  EXPECT_EQ(backend_->list_active_rpc_runs(), std::vector<std::string>{other});
  // Refusals of the context touch nothing.
  EXPECT_EQ(run({{"runId", "x"}}).error().message, "context.sessionId is required by the production backend");
  EXPECT_EQ(host_->starts.size(), 3u);
}

TEST_F(AgentBackendRuns, PauseResumeAndStopFollowTheirSelectionRules) {
  const std::string a = id("a");
  ASSERT_EQ(run({{"sessionId", "s"}, {"runId", a}}), a);
  ASSERT_TRUE(pause());  // the only run is chosen
  EXPECT_TRUE(orchestration::is_run_paused(a));
  EXPECT_EQ(pause().error().message, "run already paused: " + a);
  ASSERT_TRUE(resume());
  EXPECT_FALSE(orchestration::is_run_paused(a));
  auto again = resume(a);
  EXPECT_EQ(again.error().code, -32003);
  EXPECT_EQ(again.error().message, "run is not paused: " + a);

  const std::string b = id("b");
  ASSERT_EQ(run({{"sessionId", "s"}, {"runId", b}}), b);
  auto ambiguous = pause();
  EXPECT_EQ(ambiguous.error().code, -32602);
  EXPECT_EQ(ambiguous.error().message, "runId is required when multiple RPC runs are active (2)");
  EXPECT_EQ((*ambiguous.error().data)["runIds"], json({a, b}));

  // A paused run's waiter wakes when it is stopped, with the run cancelled.
  ASSERT_TRUE(pause(b));
  auto waiting = boost::asio::co_spawn(runtime_->executor(), orchestration::wait_while_paused(b), boost::asio::use_future);
  ASSERT_TRUE(stop(b));
  waiting.get();
  EXPECT_FALSE(orchestration::is_run_paused(b));
  EXPECT_EQ(pause(b).error().message, "run already cancelled: " + b);
  EXPECT_EQ(host_->stops, std::vector<std::string>{b});
  EXPECT_EQ(backend_->list_active_rpc_runs(), std::vector<std::string>{a});

  host_->stop_error = "database is locked";
  auto failed = stop(a);
  EXPECT_EQ(failed.error().code, -32603);
  EXPECT_EQ(failed.error().message, "database is locked");
  EXPECT_EQ(backend_->list_active_rpc_runs(), std::vector<std::string>{a});  // a failed stop keeps the registry

  // A resume wakes the waiter of a pause.
  host_->stop_error.reset();
  const std::string c = id("c");
  orchestration::register_run_control(c);  // a run started elsewhere has a control entry too
  ASSERT_TRUE(pause(c));
  auto resumed = boost::asio::co_spawn(runtime_->executor(), orchestration::wait_while_paused(c), boost::asio::use_future);
  ASSERT_TRUE(resume(c));
  resumed.get();
}

TEST_F(AgentBackendRuns, WithoutTheRunHostAgentRunIsNotAvailable) {
  AgentBackend bare(AgentBackendConfig{"/data", std::nullopt, std::nullopt, nullptr, nullptr});
  auto answer = runtime_->block_on(bare.start_rpc_run("g", {{"sessionId", "s"}}));
  ASSERT_FALSE(answer);
  EXPECT_EQ((*answer.error().data)["code"], "NOT_AVAILABLE_IN_BUILD");
}

}  // namespace agent_backend_runs_test
}  // namespace hadrel::app
