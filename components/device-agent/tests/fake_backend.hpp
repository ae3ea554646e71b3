// A scriptable stand-in for the agent backend, for dispatcher and serve-loop tests.
#pragma once

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <device_agent/backend.hpp>

namespace hadrel::device_agent::testing {

class FakeBackend : public StdioBackend {
 public:
  nlohmann::json health = nlohmann::json{{"ok", true}, {"runIds", nlohmann::json::array()}};
  std::optional<RpcError> fail_with;                  // every operation answers this error when set
  std::chrono::milliseconds session_list_delay{0};    // makes session.list slow
  std::shared_future<void> command_gate;              // when set, command.invoke holds its thread until it is ready
  std::atomic<int> stops{0};
  std::optional<std::string> last_goal;
  nlohmann::json last_context;

  std::atomic<bool> health_throws{false};             // makes health fail like a panicking handler

  EncodedJson backend_health() override {
    if (health_throws) throw std::runtime_error("health broke");
    return EncodedJson{health.dump()};
  }

  Op<std::string> start_rpc_run(std::string goal, nlohmann::json context) override {
    last_goal = goal;
    last_context = context;
    if (fail_with) co_return std::unexpected(*fail_with);
    co_return std::string("run-1");
  }
  Op<std::optional<RpcRunView>> get_rpc_run(std::string) override { co_return std::optional<RpcRunView>{}; }
  Op<std::vector<RpcRunEventView>> list_rpc_run_events(RunEventsRequest) override {
    co_return std::vector<RpcRunEventView>{};
  }
  Op<void> pause_rpc_run(ControlRequest) override { co_return std::expected<void, RpcError>{}; }
  Op<void> resume_rpc_run(ControlRequest) override { co_return std::expected<void, RpcError>{}; }
  Op<void> stop_rpc_run(ControlRequest) override {
    ++stops;
    co_return std::expected<void, RpcError>{};
  }
  Op<bool> resolve_rpc_approval(ApprovalResolveRequest) override { co_return true; }
  Op<bool> answer_rpc_question(std::string, std::string) override { co_return false; }
  Op<nlohmann::json> hydrate_rpc_credentials(CredentialsHydrateRequest) override {
    co_return nlohmann::json{{"hydrated", true}};
  }
  Op<nlohmann::json> invoke_rpc_command(std::string command, nlohmann::json) override {
    if (command_gate.valid()) command_gate.wait();
    co_return nlohmann::json{{"command", command}};
  }
  Op<std::vector<nlohmann::json>> list_rpc_sessions() override {
    if (session_list_delay.count() > 0) {
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, session_list_delay);
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    co_return std::vector<nlohmann::json>{};
  }
  Op<std::optional<nlohmann::json>> get_rpc_session(std::string) override {
    co_return std::optional<nlohmann::json>{};
  }
  Op<nlohmann::json> create_rpc_session(SessionCreateRequest) override { co_return nlohmann::json{{"id", "s1"}}; }
  Op<std::optional<nlohmann::json>> update_rpc_session(SessionUpdateRequest) override {
    co_return std::optional<nlohmann::json>{};
  }
  Op<bool> delete_rpc_session(std::string) override { co_return false; }
  Op<std::vector<RpcMessageView>> list_rpc_session_messages(SessionMessagesRequest) override {
    co_return std::vector<RpcMessageView>{};
  }
  Op<ConversationAcceptance> send_rpc_conversation(ConversationSendRequest request) override {
    co_return ConversationAcceptance{request.operation_id, request.session_id};
  }
  Op<bool> stop_rpc_conversation(std::string) override { co_return true; }
};

}  // namespace hadrel::device_agent::testing
