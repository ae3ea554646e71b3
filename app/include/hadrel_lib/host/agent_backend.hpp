// The agent backend: the shared service object behind the stdio methods.
// Operations whose subsystem is not part of this build answer a coded error.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <device_agent/backend.hpp>
#include <hadrel_core/core_state.hpp>
#include <hadrel_lib/host/product_dispatch/dispatch.hpp>
#include <hadrel_lib/host/rpc_run_host.hpp>
#include <hadrel_lib/version.hpp>

namespace hadrel::app {

inline constexpr std::size_t kMaxConcurrentRpcRuns = 10;

struct AgentBackendConfig {
  std::string data_dir;
  std::optional<std::string> build_id;
  std::optional<nlohmann::json> host_capabilities;
  std::shared_ptr<core::CoreState> core;  // the store; absent in tests that need none
  std::shared_ptr<RpcRunHost> runs;        // none: agent.run and agent.stop are not available
};

// The health snapshot's compact JSON text, members in ascending name order.
// What stays fixed while the process lives is encoded once; `health` is asked
// often and answered on the reading thread.
class HealthSnapshotEncoder {
 public:
  // The host profile comes from the environment, which stays as it was at start.
  HealthSnapshotEncoder(const std::string& data_dir, const std::optional<std::string>& build_id,
                        const std::optional<nlohmann::json>& host_capabilities,
                        const std::optional<std::string>& host_profile_env);

  // `run_ids` sorted.
  std::string encode(std::chrono::nanoseconds uptime, const std::vector<std::string>& run_ids) const;

 private:
  std::string head_;  // "{" through "protocolVersion"
  std::string tail_;  // "version" and the closing brace
};

// Safe for concurrent use.
class AgentBackend final : public device_agent::StdioBackend {
 public:
  explicit AgentBackend(AgentBackendConfig config);

  device_agent::EncodedJson backend_health() override;

  // The run ids started over stdio that still have a live run, sorted; prunes the rest.
  std::vector<std::string> list_active_rpc_runs();

  Op<std::string> start_rpc_run(std::string goal, nlohmann::json context) override;
  Op<std::optional<device_agent::RpcRunView>> get_rpc_run(std::string run_id) override;
  Op<std::vector<device_agent::RpcRunEventView>> list_rpc_run_events(device_agent::RunEventsRequest request) override;
  Op<void> pause_rpc_run(device_agent::ControlRequest request) override;
  Op<void> resume_rpc_run(device_agent::ControlRequest request) override;
  Op<void> stop_rpc_run(device_agent::ControlRequest request) override;
  Op<bool> resolve_rpc_approval(device_agent::ApprovalResolveRequest request) override;
  Op<bool> answer_rpc_question(std::string request_id, std::string answer) override;
  Op<nlohmann::json> hydrate_rpc_credentials(device_agent::CredentialsHydrateRequest request) override;
  Op<nlohmann::json> invoke_rpc_command(std::string command, nlohmann::json args) override;
  Op<std::vector<nlohmann::json>> list_rpc_sessions() override;
  Op<std::optional<nlohmann::json>> get_rpc_session(std::string session_id) override;
  Op<nlohmann::json> create_rpc_session(device_agent::SessionCreateRequest request) override;
  Op<std::optional<nlohmann::json>> update_rpc_session(device_agent::SessionUpdateRequest request) override;
  Op<bool> delete_rpc_session(std::string session_id) override;
  Op<std::vector<device_agent::RpcMessageView>> list_rpc_session_messages(
      device_agent::SessionMessagesRequest request) override;
  Op<device_agent::ConversationAcceptance> send_rpc_conversation(device_agent::ConversationSendRequest request) override;
  Op<bool> stop_rpc_conversation(std::string operation_id) override;

  // Records a run started over stdio (agent.run does this at admission).
  void record_rpc_run(std::string run_id);

 private:
  // The run a control operation targets when the request names none.
  std::expected<std::string, device_agent::RpcError> resolve_rpc_run_target(
      const std::optional<std::string>& run_id, device_agent::RpcError none_error);

  AgentBackendConfig config_;
  std::chrono::steady_clock::time_point started_;
  HealthSnapshotEncoder health_;
  std::mutex registry_mutex_;
  std::set<std::string> rpc_runs_;
  product_dispatch::DispatchContext dispatch_context_;
};


// The error of an operation whose subsystem is not part of this build.
device_agent::RpcError not_available_in_build(std::string_view feature, std::string_view method);

}  // namespace hadrel::app
