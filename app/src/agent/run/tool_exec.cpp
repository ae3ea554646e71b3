#include <hadrel_lib/agent/run/tool_exec.hpp>

#include <algorithm>
#include <exception>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <hadrel_agent_core/context/runtime_observation.hpp>
#include <hadrel_agent_runtime/lifecycle_hooks.hpp>
#include <hadrel_util/log.hpp>

namespace hadrel::app::agent_run {
namespace tool_exec_detail {

using agent_runtime::AuthorizationLevel;

// The lifecycle verdict on a call: none to go on, or the refusal.
std::optional<ExecutionRefusal> authorization_refusal(const agent_runtime::LifecycleOutcome& outcome) {
  if (const auto* done = std::get_if<agent_runtime::LifecycleCompleted>(&outcome)) {
    agent_runtime::log_lifecycle_faults(done->faults);
    AuthorizationLevel decision = done->level;
    for (const auto& contribution : done->contributions) decision = std::max(decision, contribution.level);
    if (decision == AuthorizationLevel::allow) return std::nullopt;
    return ExecutionRefusal{std::string(kAuthorizationHookId), "TOOL_LIFECYCLE_DENIED",
                            "tool lifecycle did not authorize execution after host approval"};
  }
  if (const auto* rejected = std::get_if<agent_runtime::LifecycleRejected>(&outcome)) {
    return ExecutionRefusal{rejected->hook_id, "TOOL_LIFECYCLE_REJECTED", rejected->reason};
  }
  if (const auto* failed = std::get_if<agent_runtime::LifecycleFailed>(&outcome)) {
    return ExecutionRefusal{failed->fault.hook_id, failed->fault.code, failed->fault.message};
  }
  return ExecutionRefusal{std::string(kAuthorizationHookId), "TOOL_LIFECYCLE_CANCELLED", "lifecycle dispatch cancelled"};
}

bool first_start(ExecutionGuards& guards, std::uint64_t request_key, const std::string& call_id) {
  std::lock_guard guard(guards.started_mutex);
  return guards.started.emplace(request_key, call_id).second;
}

void report_kernel_pass(const tools_core::ToolContext& context) {
  agent_core::RuntimeObservation observation;
  observation.first_id = context.run_id;
  observation.second_id = context.session_id;
  observation.kind = "kernel_pre_dispatch";
  observation.code = "kernel_pre_dispatch";
  observation.payload = nlohmann::ordered_json{{"decision", "pre_dispatch_pass"},
                                               {"gateClass", "workflow"},
                                               {"decisionAction", "allow"},
                                               {"provenance", "run_hint"},
                                               {"toolErrorOrigin", nullptr}};
  observation.flag = true;
  agent_core::dispatch_runtime_observation(std::move(observation));
}

// `execute` with a panic turned into the call's error output.
boost::asio::awaitable<tools_core::ToolOutput> execute_contained(tools_core::ToolHandle tool, nlohmann::json arguments,
                                                                 const tools_core::ToolContext& context,
                                                                 std::string tool_name) {
  std::string panic;
  try {
    auto task = tool->execute(std::move(arguments), context);
    co_return co_await std::move(task);
  } catch (const std::exception& error) {
    panic = error.what();
  } catch (...) {
    panic = "unknown panic";
  }
  util::logger("tolvane::agent")->error("tool panicked name={} call={} {}", tool_name, context.tool_call_id, panic);
  co_return tools_core::tool_output_error(
      fmt::format("工具 {} 内部崩溃（已隔离，sidecar 继续运行）：{}。请换一种写法或改用其它工具。", tool_name, panic));
}

}  // namespace tool_exec_detail

tools_core::ToolContext clone_tool_context(const tools_core::ToolContext& base, std::string tool_call_id) {
  tools_core::ToolContext clone = base;
  clone.tool_call_id = std::move(tool_call_id);
  return clone;
}

std::string refusal_result_text(const ExecutionRefusal& refusal) {
  return fmt::format("{}: {}", refusal.code, refusal.message);
}

boost::asio::awaitable<ExecutionResult> execute_authorized(const RegularTaskState& state, AuthorizedCall call) {
  using namespace tool_exec_detail;
  if (state.lifecycle_hooks) {
    auto request = agent_runtime::build_lifecycle_request(state.run.run_id, state.run.session_id, call.tool_name,
                                                          agent_runtime::LifecycleRequestKind::tool_pre_execute);
    request.payload = nlohmann::json{{"toolCallId", call.call_id}};
    // Operands are named: g++ 12 may destroy temporaries of a co_await operand twice.
    auto task = agent_runtime::dispatch_lifecycle_hooks(*state.lifecycle_hooks, std::move(request), state.cancel);
    auto outcome = co_await std::move(task);
    if (auto refusal = authorization_refusal(outcome)) co_return std::unexpected(std::move(*refusal));
  }
  if (!first_start(*state.execution_guards, call.request_key, call.call_id)) {
    co_return std::unexpected(ExecutionRefusal{std::string(kOnceHookId), "TOOL_CALL_ALREADY_STARTED",
                                               "tool call was already started in this request; refusing duplicate effects"});
  }
  auto task = execute_contained(call.tool, std::move(call.arguments), call.context, call.tool_name);
  tools_core::ToolOutput output = co_await std::move(task);
  report_kernel_pass(call.context);
  co_return output;
}

}  // namespace hadrel::app::agent_run
