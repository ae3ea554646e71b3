// The service behind the stdio methods. The dispatcher decodes and checks the
// request, calls one operation and shapes its value; the operations' errors
// reach the shell unchanged.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <device_agent/request_records.hpp>
#include <device_agent/result_forms.hpp>
#include <device_agent/rpc_envelope.hpp>

namespace hadrel::device_agent {

struct ConversationAcceptance {
  std::string operation_id;
  std::string session_id;
};

// Implementations are shared by every request task and must be safe for concurrent use.
class StdioBackend {
 public:
  template <class T>
  using Op = boost::asio::awaitable<std::expected<T, RpcError>>;

  virtual ~StdioBackend() = default;

  // The health snapshot, encoded; never fails and never waits: the host
  // answers `health` on the thread that read the request.
  virtual EncodedJson backend_health() = 0;

  virtual Op<std::string> start_rpc_run(std::string goal, nlohmann::json context) = 0;
  virtual Op<std::optional<RpcRunView>> get_rpc_run(std::string run_id) = 0;
  virtual Op<std::vector<RpcRunEventView>> list_rpc_run_events(RunEventsRequest request) = 0;
  virtual Op<void> pause_rpc_run(ControlRequest request) = 0;
  virtual Op<void> resume_rpc_run(ControlRequest request) = 0;
  virtual Op<void> stop_rpc_run(ControlRequest request) = 0;
  virtual Op<bool> resolve_rpc_approval(ApprovalResolveRequest request) = 0;
  virtual Op<bool> answer_rpc_question(std::string request_id, std::string answer) = 0;
  virtual Op<nlohmann::json> hydrate_rpc_credentials(CredentialsHydrateRequest request) = 0;
  virtual Op<nlohmann::json> invoke_rpc_command(std::string command, nlohmann::json args) = 0;
  virtual Op<std::vector<nlohmann::json>> list_rpc_sessions() = 0;
  virtual Op<std::optional<nlohmann::json>> get_rpc_session(std::string session_id) = 0;
  virtual Op<nlohmann::json> create_rpc_session(SessionCreateRequest request) = 0;
  virtual Op<std::optional<nlohmann::json>> update_rpc_session(SessionUpdateRequest request) = 0;
  virtual Op<bool> delete_rpc_session(std::string session_id) = 0;
  virtual Op<std::vector<RpcMessageView>> list_rpc_session_messages(SessionMessagesRequest request) = 0;
  virtual Op<ConversationAcceptance> send_rpc_conversation(ConversationSendRequest request) = 0;
  virtual Op<bool> stop_rpc_conversation(std::string operation_id) = 0;
};

}  // namespace hadrel::device_agent
