#include <hadrel_lib/agent/run/tool_lifecycle.hpp>

#include <spdlog/spdlog.h>

#include <hadrel_agent_runtime/lifecycle_hooks.hpp>
#include <hadrel_lib/agent/run/plugin_hooks.hpp>
#include <hadrel_tools_core/steering_tools.hpp>
#include <hadrel_util/log.hpp>
#include <hadrel_util/utf8_lossy.hpp>

namespace hadrel::app::agent_run {
namespace tool_lifecycle_detail {

bool first_observation(ExecutionGuards& guards, std::uint32_t step, const std::string& call_id) {
  std::lock_guard guard(guards.observed_mutex);
  return guards.observed.emplace(step, call_id).second;
}

boost::asio::awaitable<void> observe_post_execution(const RegularTaskState& state, std::string tool_name,
                                                   std::string call_id, bool failed) {
  auto request = agent_runtime::build_lifecycle_request(state.run.run_id, state.run.session_id, std::move(tool_name),
                                                        agent_runtime::LifecycleRequestKind::tool_post_execute);
  request.payload = nlohmann::json{{"toolCallId", std::move(call_id)}, {"failed", failed}};
  // Hooks observe here; they cannot grant anything.
  request.level = agent_runtime::AuthorizationLevel::deny;
  auto task = agent_runtime::dispatch_lifecycle_hooks(*state.lifecycle_hooks, std::move(request), state.cancel);
  auto outcome = co_await std::move(task);
  if (const auto* done = std::get_if<agent_runtime::LifecycleCompleted>(&outcome)) {
    agent_runtime::log_lifecycle_faults(done->faults);
  } else if (const auto* failed = std::get_if<agent_runtime::LifecycleFailed>(&outcome)) {
    util::logger("hadrel_agent_runtime::lifecycle")
        ->warn("post-tool lifecycle observation failed: {}", failed->fault.message);
  } else if (const auto* rejected = std::get_if<agent_runtime::LifecycleRejected>(&outcome)) {
    util::logger("hadrel_agent_runtime::lifecycle")
        ->warn("post-tool lifecycle observation failed: {}", rejected->reason);
  }
}

}  // namespace tool_lifecycle_detail

boost::asio::awaitable<std::expected<void, RunStop>> after_tool(RegularTaskState& state, const llm::LlmToolCall& call,
                                                                const nlohmann::json& arguments,
                                                                const tools_core::ToolOutput& output) {
  std::string display = util::utf8_lossy(call.name);
  if (display.starts_with(tools_core::kFinishMarker)) display.erase(0, tools_core::kFinishMarker.size());
  {
    // Operands are named: g++ 12 may destroy temporaries of a co_await operand twice.
    auto task = record_tool_outcome(state, call.id, display, output.text, output.is_error);
    auto recorded = co_await std::move(task);
    if (!recorded) co_return std::unexpected(std::move(recorded.error()));
  }
  for (const auto& image : output.attachments) state.pending_images.push_back(image);
  if (state.lifecycle_hooks &&
      tool_lifecycle_detail::first_observation(*state.execution_guards, state.counters.step_counter, call.id)) {
    auto task = tool_lifecycle_detail::observe_post_execution(state, display, call.id, output.is_error);
    co_await std::move(task);
  }
  auto hooks_task = run_post_tool_use_hooks(state, call, arguments, output);
  auto summary = co_await std::move(hooks_task);
  append_hook_notes(state, summary);
  co_return std::expected<void, RunStop>{};
}

}  // namespace hadrel::app::agent_run
