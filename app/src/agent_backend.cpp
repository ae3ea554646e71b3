#include <hadrel_lib/host/agent_backend.hpp>
#include <hadrel_lib/host/command_invoke.hpp>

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

nlohmann::json build_health_snapshot(const HealthInputs& in) {
  const auto uptime_ms = std::chrono::duration_cast<std::chrono::milliseconds>(in.uptime).count();
  // Members are placed one by one, in ascending name order at the map's end:
  // an initializer list would build every pair as an array first and copy it,
  // and names out of order cost a walk of string comparisons per member.
  nlohmann::json snapshot(nlohmann::json::value_t::object);
  auto& members = snapshot.get_ref<nlohmann::json::object_t&>();
  const auto add = [&members](const char* name, auto&& value) {
    members.emplace_hint(members.end(), name, std::forward<decltype(value)>(value));
  };
  const nlohmann::json* caps = nullptr;
  if (in.host_capabilities && in.host_capabilities->has_value()) caps = &**in.host_capabilities;
  std::string profile;
  if (in.host_profile_env && hadrel::util::is_valid_utf8(*in.host_profile_env)) {
    profile = std::string(hadrel::util::trim_unicode(*in.host_profile_env));
  }
  add("backend", "tolvane-production");
  if (in.build_id) add("buildId", *in.build_id);
  if (caps) add("capabilities", *caps);
  add("dataDir", in.data_dir);
  if (caps && caps->is_object() && caps->contains("hostKind")) add("hostKind", caps->at("hostKind"));
  if (!profile.empty()) add("hostProfile", std::move(profile));
  add("maxConcurrentRuns", kMaxConcurrentRpcRuns);
  add("ok", true);
  add("protocolVersion", 1);
  add("runId", in.run_ids.empty() ? nlohmann::json(nullptr) : nlohmann::json(in.run_ids.front()));
  add("runIds", in.run_ids);
  add("status", "ok");
  add("uptimeMs", uptime_ms);
  add("version", kCoreVersion);
  return snapshot;
}

AgentBackend::AgentBackend(AgentBackendConfig config)
    : config_(std::move(config)), started_(std::chrono::steady_clock::now()) {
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

nlohmann::json AgentBackend::backend_health() {
  HealthInputs inputs{std::chrono::steady_clock::now() - started_,
                      config_.data_dir,
                      list_active_rpc_runs(),
                      config_.build_id,
                      hadrel::util::env_var("HADREL_HOST_PROFILE"),
                      &config_.host_capabilities};
  return build_health_snapshot(inputs);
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
