// The tool execution module of a run: the per-call tool context, the last
// gate before a tool runs (lifecycle authorisation, the once guard, panic
// isolation), argument parsing, the parallel pre-check and executor, and the
// race of an execution against the run's cancellation.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <hadrel_lib/agent/run/run_task_state.hpp>
#include <hadrel_tools_core/types/agent_tool.hpp>
#include <hadrel_tools_core/types/tool_context.hpp>

namespace hadrel::app::agent_run {

// A shallow copy of the run-level context (shared services gain a reference,
// texts are copied) stamped with the call id before it is handed out.
tools_core::ToolContext clone_tool_context(const tools_core::ToolContext& base, std::string tool_call_id);

inline constexpr std::string_view kAuthorizationHookId = "tool-execution.authorization";
inline constexpr std::string_view kOnceHookId = "tool-execution.once";

// Why an approved call was still not executed.
struct ExecutionRefusal {
  std::string hook_id;
  std::string code;
  std::string message;
  bool operator==(const ExecutionRefusal&) const = default;
};

// The call's result text for a refusal: "{code}: {message}".
std::string refusal_result_text(const ExecutionRefusal& refusal);

using ExecutionResult = std::expected<tools_core::ToolOutput, ExecutionRefusal>;

struct AuthorizedCall {
  tools_core::ToolHandle tool;
  nlohmann::json arguments;
  tools_core::ToolContext context;  // the per-call clone
  std::string call_id;
  std::string tool_name;
  std::uint64_t request_key = 0;  // the model request the call belongs to
};

// The lifecycle authorisation (any level above Allow refuses), the once guard
// per (request key, call id), then `execute` with panics contained: a tool
// that throws yields "工具 {} 内部崩溃（已隔离，sidecar 继续运行）：{}。请换一种写法或改用其它工具。".
// Every call that reaches `execute` is recorded as a kernel pre-dispatch pass.
boost::asio::awaitable<ExecutionResult> execute_authorized(const RegularTaskState& state, AuthorizedCall call);

// --- Arguments and parallel execution ---

inline constexpr std::string_view kArgumentParsePrefix = "工具参数 JSON 解析失败: ";

// The arguments as JSON after repair (write_file first tries the salvage of
// cut-off content), or the call's result "工具参数 JSON 解析失败: {}".
std::expected<nlohmann::json, std::string> parse_tool_arguments(std::string_view tool_name,
                                                                std::string_view argument_text);

// Whether a call of a read-only batch could run without any permission
// prompt; reads only.
boost::asio::awaitable<bool> parallel_precheck(const RegularTaskState& state, tools_core::ToolHandle tool,
                                               const llm::LlmToolCall& call);

// One admitted call of a parallel batch.
struct ParallelJob {
  llm::LlmToolCall call;
  tools_core::ToolHandle tool;
  tools_core::ToolContext context;
  std::uint64_t request_key = 0;
};

// Runs the jobs, at most `limit` (at least 1) at a time, on the calling task
// and hands back one result per job in job order: an outcome that finished
// early waits for the earlier ones, and still counts against the limit.
boost::asio::awaitable<std::vector<ExecutionResult>> run_parallel_batch(const RegularTaskState& state,
                                                                        std::vector<ParallelJob> jobs,
                                                                        std::size_t limit);

// The execution against the run's cancellation: none when the cancellation
// came first; the execution then still gets `grace` to finish, and its result
// is discarded.
boost::asio::awaitable<std::optional<ExecutionResult>> race_execution(const util::CancellationToken& cancel,
                                                                     boost::asio::awaitable<ExecutionResult> execution,
                                                                     std::chrono::milliseconds grace);

// A parallel batch against the run's cancellation, as `race_execution` does
// for one call: none when the cancellation came first.
boost::asio::awaitable<std::optional<std::vector<ExecutionResult>>> race_parallel_batch(const RegularTaskState& state,
                                                                                       std::vector<ParallelJob> jobs,
                                                                                       std::size_t limit,
                                                                                       std::chrono::milliseconds grace);

}  // namespace hadrel::app::agent_run
