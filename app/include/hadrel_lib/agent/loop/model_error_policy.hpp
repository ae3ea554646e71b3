// What a sampling step does with the stream consumer's answer: a model error
// becomes an overflow retry or an idle-timeout recovery (sample again), a
// cancellation, or the coded failure that ends the turn; a completed message
// is accounted, cut where it degenerated into repetition, recorded as a
// generation and a usage row, and checked for tool calls written as text.
// REQUIRES external synchronization (the run's task).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <hadrel_agent_core/model/model_selection.hpp>
#include <hadrel_lib/agent/loop/loop_state.hpp>
#include <hadrel_llm/upstream_error.hpp>
#include <hadrel_repos/run_event_payloads.hpp>

namespace hadrel::app::agent_loop {

inline constexpr std::string_view kOverflowRetryNote = "上下文已压缩。若还有下一步请继续；否则给出当前结论。";
inline constexpr std::string_view kIdleTimeoutNote =
    "模型响应空闲超时。已压缩上下文，将再采样一轮；请从已完成的工作继续。";
inline constexpr std::string_view kModelCallFailed = "模型调用失败: ";
inline constexpr std::string_view kTextToolCallsFailure =
    "模型连续返回非标准文本工具调用，无法安全执行。接口应通过 Responses 标准 output[].function_call 返回工具调用。";
inline constexpr std::uint32_t kMaxOverflowRetries = 2;
inline constexpr std::uint32_t kMaxTextToolCorrections = 2;

enum class ModelErrorAction : std::uint8_t {
  overflow_retry = 0,
  quota_exceeded = 1,
  idle_recovery = 2,
  terminal = 3,
  cancelled = 4,
};

// What the policy reads of the run.
struct ModelErrorFacts {
  bool intl_edition = true;
  bool cancelled = false;
  std::uint32_t retry_attempts = 0;  // failed attempts of the run's model calls in a row
  std::uint64_t retry_ms = 0;        // time they took
  bool fallback_used = false;
  std::uint32_t overflow_retries = 0;
  std::uint32_t tool_calls = 0;  // the run's dispatched tool calls
  bool idle_recovery_used = false;
};

ModelErrorAction decide_model_error_action(const ModelErrorFacts& facts, std::string_view kind);

// Forces a compaction on the next step, counts the retry, raises the token
// estimate factor 1.6 times (kept in 0.5..3.0), marks the context compacted
// and queues the overflow note.
void prepare_overflow_retry(LoopState& state);

// The request a model call was made for.
struct SampledRequest {
  const std::vector<llm::LlmMessage>* messages = nullptr;
  const std::vector<llm::LlmToolDef>* tools = nullptr;
  agent_core::ModelSelection selection;
  repos::ContextUsageSnapshot usage;  // the measurement sent before the call
};

// The step's outcome for a model error; fires "request/error".
boost::asio::awaitable<SampleOutcome> model_error_outcome(LoopState& state, const llm::LlmCallError& error,
                                                          const SampledRequest& request);

// The checks of a completed message; a value ends the step instead of the completion.
boost::asio::awaitable<std::optional<SampleOutcome>> check_completion(LoopState& state, StepCompletion& completion,
                                                                      const SampledRequest& request);

}  // namespace hadrel::app::agent_loop
