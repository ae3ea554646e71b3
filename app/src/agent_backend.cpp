#include <hadrel_lib/host/agent_backend.hpp>
#include <hadrel_lib/host/command_invoke.hpp>

#include <charconv>

#include <fmt/format.h>

#include <hadrel_lib/host/product_dispatch/dispatch.hpp>
#include <hadrel_lib/run/approval_answers.hpp>
#include <hadrel_lib/run/live_run_controls.hpp>
#include <hadrel_orchestration/run_manager/run_control.hpp>
#include <hadrel_util/text.hpp>

// g++ 12 pairs the coroutine frames' class-specific new and delete wrongly in its warning.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace hadrel::app {

using device_agent::RpcError;

namespace {

constexpr std::int32_t kInternalError = -32603;
constexpr std::int32_t kInvalidParams = -32602;
constexpr std::int32_t kAlreadyActive = -32001;
constexpr std::int32_t kNotRunning = -32002;
constexpr std::int32_t kNotPaused = -32003;

constexpr std::string_view kRunManager = "the agent run manager";
constexpr std::string_view kCredentials = "the credential store";
constexpr std::string_view kConversation = "the conversation service";

}  // namespace

RpcError not_available_in_build(std::string_view feature, std::string_view method) {
  return RpcError{kInternalError, fmt::format("{} is not available in this build ({})", feature, method),
                  nlohmann::json{{"code", "NOT_AVAILABLE_IN_BUILD"}, {"method", method}}};
}

namespace {

// Strings of the snapshot come from decoded JSON or checked text; one that is
// not valid UTF-8 anyway is written with replacement characters, never dropped.
void append_health_string(std::string& out, std::string_view text) {
  if (!device_agent::encode_json_string(text, out)) {
    out += nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
}

}  // namespace

HealthSnapshotEncoder::HealthSnapshotEncoder(const std::string& data_dir, const std::optional<std::string>& build_id,
                                             const std::optional<nlohmann::json>& host_capabilities,
                                             const std::optional<std::string>& host_profile_env) {
  nlohmann::json fixed = nlohmann::json::object();
  fixed["backend"] = "tolvane-production";
  if (build_id) fixed["buildId"] = *build_id;
  if (host_capabilities) {
    fixed["capabilities"] = *host_capabilities;
    if (host_capabilities->is_object() && host_capabilities->contains("hostKind")) {
      fixed["hostKind"] = host_capabilities->at("hostKind");
    }
  }
  fixed["dataDir"] = data_dir;
  if (host_profile_env && hadrel::util::is_valid_utf8(*host_profile_env)) {
    const auto profile = hadrel::util::trim_unicode(*host_profile_env);
    if (!profile.empty()) fixed["hostProfile"] = std::string(profile);
  }
  fixed["maxConcurrentRuns"] = kMaxConcurrentRpcRuns;
  fixed["ok"] = true;
  fixed["protocolVersion"] = 1;
  // Strings that are not valid UTF-8 are written with replacement characters rather than failing the answer.
  head_ = fixed.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  head_.pop_back();  // the closing brace: more members follow
  tail_ = R"(,"version":)";
  append_health_string(tail_, kCoreVersion);
  tail_.push_back('}');
}

std::string HealthSnapshotEncoder::encode(std::chrono::nanoseconds uptime,
                                          const std::vector<std::string>& run_ids) const {
  std::string out;
  out.reserve(head_.size() + 96 + 40 * run_ids.size());
  out += head_;
  out += R"(,"runId":)";
  if (run_ids.empty()) {
    out += "null";
  } else {
    append_health_string(out, run_ids.front());
  }
  out += R"(,"runIds":[)";
  for (std::size_t i = 0; i < run_ids.size(); ++i) {
    if (i > 0) out.push_back(',');
    append_health_string(out, run_ids[i]);
  }
  out += R"(],"status":"ok","uptimeMs":)";
  char digits[24];
  const auto end =
      std::to_chars(digits, digits + sizeof digits, std::chrono::duration_cast<std::chrono::milliseconds>(uptime).count()).ptr;
  out.append(digits, end);
  out += tail_;
  return out;
}

AgentBackend::AgentBackend(AgentBackendConfig config)
    : config_(std::move(config)),
      started_(std::chrono::steady_clock::now()),
      health_(config_.data_dir, config_.build_id, config_.host_capabilities,
              hadrel::util::env_var("HADREL_HOST_PROFILE")) {
  dispatch_context_.core = config_.core;
}

std::vector<std::string> AgentBackend::list_active_rpc_runs() {
  std::lock_guard guard(registry_mutex_);
  std::erase_if(rpc_runs_, [](const std::string& id) { return !has_live_run_control(id); });
  return {rpc_runs_.begin(), rpc_runs_.end()};  // std::set keeps byte order
}

void AgentBackend::record_rpc_run(std::string run_id) {
  std::lock_guard guard(registry_mutex_);
  rpc_runs_.insert(std::move(run_id));
}

device_agent::EncodedJson AgentBackend::backend_health() {
  return {health_.encode(std::chrono::steady_clock::now() - started_, list_active_rpc_runs())};
}

std::expected<std::string, RpcError> AgentBackend::resolve_rpc_run_target(const std::optional<std::string>& run_id,
                                                                         RpcError none_error) {
  if (run_id) return *run_id;
  const auto active = list_active_rpc_runs();
  if (active.empty()) return std::unexpected(std::move(none_error));
  if (active.size() == 1) return active.front();
  return std::unexpected(RpcError{
      kInvalidParams, fmt::format("runId is required when multiple RPC runs are active ({})", active.size()),
      nlohmann::json{{"runIds", active}}});
}

AgentBackend::Op<std::string> AgentBackend::start_rpc_run(std::string goal, nlohmann::json context) {
  auto request = read_rpc_run_request(std::move(goal), context);
  if (!request) co_return std::unexpected(std::move(request.error()));
  if (!config_.runs) co_return std::unexpected(not_available_in_build(kRunManager, "agent.run"));
  const std::string run_id = request->run_id;
  {
    // Purge, duplicate and capacity checks and the registration are one critical section.
    std::lock_guard guard(registry_mutex_);
    std::erase_if(rpc_runs_, [](const std::string& id) { return !has_live_run_control(id); });
    if (rpc_runs_.contains(run_id)) {
      co_return std::unexpected(RpcError{kAlreadyActive, "an agent run is already active: " + run_id, std::nullopt});
    }
    if (rpc_runs_.size() >= kMaxConcurrentRpcRuns) {
      co_return std::unexpected(RpcError{
          kAlreadyActive, fmt::format("max concurrent agent runs ({}) reached", kMaxConcurrentRpcRuns),
          nlohmann::json{{"code", "HADREL_MAX_CONCURRENT_RUNS"},
                         {"max", kMaxConcurrentRpcRuns},
                         {"active", rpc_runs_.size()},
                         {"runIds", std::vector<std::string>(rpc_runs_.begin(), rpc_runs_.end())}}});
    }
    (void)orchestration::register_run_control(run_id);
    rpc_runs_.insert(run_id);
  }
  auto starting = config_.runs->start(std::move(*request));
  auto started = co_await std::move(starting);
  if (!started) {
    orchestration::unregister_run_control(run_id);
    std::lock_guard guard(registry_mutex_);
    rpc_runs_.erase(run_id);
    co_return std::unexpected(RpcError{kInternalError, std::move(started.error()), std::nullopt});
  }
  const std::string result_id = started->value_or(run_id);
  if (result_id != run_id) {
    orchestration::unregister_run_control(run_id);
    std::lock_guard guard(registry_mutex_);
    rpc_runs_.erase(run_id);
  }
  {
    // A run that already ended during its start leaves no entry behind.
    std::lock_guard guard(registry_mutex_);
    if (has_live_run_control(result_id)) {
      rpc_runs_.insert(result_id);
    } else {
      rpc_runs_.erase(result_id);
    }
  }
  co_return result_id;
}

AgentBackend::Op<void> AgentBackend::pause_rpc_run(device_agent::ControlRequest request) {
  RpcError none{kNotRunning, "no running agent to pause", std::nullopt};
  auto target = resolve_rpc_run_target(request.run_id, none);
  if (!target) co_return std::unexpected(std::move(target.error()));
  if (!has_live_run_control(*target)) co_return std::unexpected(std::move(none));
  switch (orchestration::pause_registered_run(*target)) {
    case orchestration::PauseChange::done:
      co_return std::expected<void, RpcError>{};
    case orchestration::PauseChange::no_entry:
      co_return std::unexpected(RpcError{kNotRunning, "no active run to pause: " + *target, std::nullopt});
    case orchestration::PauseChange::cancelled:
      co_return std::unexpected(RpcError{kNotRunning, "run already cancelled: " + *target, std::nullopt});
    case orchestration::PauseChange::already_paused:
      break;
  }
  co_return std::unexpected(RpcError{kNotRunning, "run already paused: " + *target, std::nullopt});
}

AgentBackend::Op<void> AgentBackend::resume_rpc_run(device_agent::ControlRequest request) {
  RpcError none{kNotPaused, "agent is not paused", std::nullopt};
  auto target = resolve_rpc_run_target(request.run_id, none);
  if (!target) co_return std::unexpected(std::move(target.error()));
  if (!has_live_run_control(*target)) co_return std::unexpected(std::move(none));
  switch (orchestration::resume_registered_run(*target)) {
    case orchestration::ResumeChange::done:
      co_return std::expected<void, RpcError>{};
    case orchestration::ResumeChange::no_entry:
      co_return std::unexpected(RpcError{kNotPaused, "no active run to resume: " + *target, std::nullopt});
    case orchestration::ResumeChange::not_paused:
      break;
  }
  co_return std::unexpected(RpcError{kNotPaused, "run is not paused: " + *target, std::nullopt});
}

AgentBackend::Op<void> AgentBackend::stop_rpc_run(device_agent::ControlRequest request) {
  auto target = resolve_rpc_run_target(
      request.run_id, RpcError{kInvalidParams, "runId is required when no RPC run is active", std::nullopt});
  if (!target) co_return std::unexpected(std::move(target.error()));
  if (!config_.runs) co_return std::unexpected(not_available_in_build(kRunManager, "agent.stop"));
  // Cancelled before a paused run is woken, so that it wakes to the cancellation.
  orchestration::cancel_registered_run(*target);
  orchestration::release_paused_run(*target);
  auto stopping = config_.runs->stop(*target);
  auto stopped = co_await std::move(stopping);
  if (!stopped) co_return std::unexpected(RpcError{kInternalError, std::move(stopped.error()), std::nullopt});
  {
    std::lock_guard guard(registry_mutex_);
    rpc_runs_.erase(*target);
  }
  (void)list_active_rpc_runs();
  co_return std::expected<void, RpcError>{};
}

AgentBackend::Op<bool> AgentBackend::resolve_rpc_approval(device_agent::ApprovalResolveRequest request) {
  co_return resolve_approval_request(request, config_.core);
}

AgentBackend::Op<bool> AgentBackend::answer_rpc_question(std::string request_id, std::string answer) {
  co_return answer_question_request(request_id, answer);
}

AgentBackend::Op<nlohmann::json> AgentBackend::hydrate_rpc_credentials(device_agent::CredentialsHydrateRequest) {
  co_return std::unexpected(not_available_in_build(kCredentials, "credentials.hydrate"));
}

AgentBackend::Op<nlohmann::json> AgentBackend::invoke_rpc_command(std::string command, nlohmann::json args) {
  auto invoked = invoke_command(command, std::move(args), dispatch_context_);
  co_return co_await std::move(invoked);
}

// The session methods live in host/agent_session_methods.cpp.

AgentBackend::Op<device_agent::ConversationAcceptance> AgentBackend::send_rpc_conversation(
    device_agent::ConversationSendRequest) {
  co_return std::unexpected(not_available_in_build(kConversation, "conversation.send"));
}

AgentBackend::Op<bool> AgentBackend::stop_rpc_conversation(std::string) {
  co_return std::unexpected(not_available_in_build(kConversation, "conversation.stop"));
}

}  // namespace hadrel::app
#pragma GCC diagnostic pop
