// One model call of an agent turn: the request goes through the run's model
// client while the stream item handler turns what streams into run events;
// a failed attempt is reported and retried with back-off (at most three
// attempts per candidate), then the call fails over to the next candidate
// model — another entry of the run's list, or another model of the same
// provider. Failed attempts are charged to a recovery budget shared by the
// run's calls. The call ends with the completed turn or the last classified
// error; a stream that did not complete is never an answer.
// REQUIRES: external synchronization (the run's task).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <hadrel_agent_core/model/model_client.hpp>
#include <hadrel_agent_core/model/model_selection.hpp>
#include <hadrel_agent_core/policy/side_call_headers.hpp>
#include <hadrel_agent_core/prompt/request_token_memo.hpp>
#include <hadrel_llm/chat_wire_memo.hpp>
#include <hadrel_lib/agent/run/context_windows.hpp>
#include <hadrel_lib/agent/run/llm_stream.hpp>
#include <hadrel_lib/agent/run/provider_extras.hpp>
#include <hadrel_types/edition.hpp>
#include <hadrel_util/cancellation_token.hpp>

namespace hadrel::agent_runtime {
class RunEventSink;
}

namespace hadrel::app::agent_run {

inline constexpr std::uint32_t kMaxAttempts = 3;
inline constexpr std::uint32_t kMaxConsecutiveFailedAttempts = 8;
inline constexpr std::uint64_t kMaxFailedAttemptMs = 600000;
inline constexpr std::uint64_t kMinBackoffMs = 200;
inline constexpr std::uint64_t kMaxBackoffMs = 15000;
inline constexpr std::uint32_t kMaxAutomaticSwitches = 2;
inline constexpr std::string_view kRecoveryNotice = "模型响应暂时异常，正在自动恢复";
inline constexpr std::string_view kDraftDiscardedNote = "模型流未完成，草稿已丢弃";

// The run's record of failed attempts, shared by its model calls (which run one after another).
struct RecoveryBudget {
  std::uint64_t failed_attempt_ms = 0;
  std::uint32_t consecutive_failed_attempts = 0;

  bool exhausted() const noexcept;
  void charge(std::uint64_t latency_ms) noexcept;  // saturating
  void reset() noexcept;
};

// The host vision overlay the desktop shell installed for the run, if any.
struct HostVisionOverlay {
  std::string model_id;
  util::CancellationToken cancel;
  std::optional<std::string> cancel_text;
};

// The clock, the jitter source and the back-off sleep; tests replace them.
struct ModelCallTiming {
  SteadyNow now;
  std::function<std::uint32_t()> subsec_nanos;  // of the wall clock
  // Ends after `delay` or as soon as `cancel` fires.
  std::function<boost::asio::awaitable<void>(std::chrono::milliseconds delay, util::CancellationToken cancel)> sleep;
};

ModelCallTiming default_model_call_timing();

// The services of other subsystems that the call uses.
struct ModelCallServices {
  std::shared_ptr<agent_core::LlmModelClient> client;
  agent_core::SideCallContext side_call;
  ContextWindowCatalogs windows = default_context_window_catalogs();
  // Another model of the candidate's provider, not one of `listed`.
  std::function<std::optional<std::string>(const agent_core::ModelSelection& current,
                                           const std::vector<std::string>& listed)>
      alternative_route_model;
  // Trims the image parts to what the model takes (gateway and AI-content service); none: no limit known.
  std::function<void(const agent_core::ModelSelection&, std::vector<llm::LlmMessage>&)> limit_request_images;
};

// The alternative-route lookup of this build: the first model of the
// candidate's model list (else the provider's) that is a chat model, not the
// automatic id, not the current model and not already listed.
std::optional<std::string> alternative_route_model(const agent_core::ModelSelection& current,
                                                   const std::vector<std::string>& listed);

// The AI-content service's automatic model replaced by the first chat model
// of the selection's list; other selections unchanged.
agent_core::ModelSelection resolve_content_service_model(agent_core::ModelSelection selection);

struct ModelCallContext {
  std::string run_id;
  std::string session_id;
  std::shared_ptr<agent_runtime::RunEventSink> sink;
  util::CancellationToken cancel;
  std::optional<HostVisionOverlay> overlay;
  std::shared_ptr<RecoveryBudget> budget;
  std::vector<std::string>* system_notes = nullptr;  // the run's pending system notes
  double input_estimate_factor = 1.0;
  // The run's per-message counts behind its request estimates.
  std::shared_ptr<agent_core::RequestTokenMemo> token_memo = std::make_shared<agent_core::RequestTokenMemo>();
  // The run's Chat message texts as last written on the wire.
  std::shared_ptr<llm::ChatWireMemo> wire_memo = std::make_shared<llm::ChatWireMemo>();
  ThinkingSwitch thinking;
  ContextWindowInputs windows;  // the run's current model and its windows
  bool intl_edition = types::is_intl_edition();  // the build's edition switch
  WritePreviewScope* preview = nullptr;
  std::shared_ptr<llm::LlmTraceBuffer> trace;
  ModelCallServices services;
  ModelCallTiming timing = default_model_call_timing();
};

struct ModelCallRequest {
  llm::SharedList<llm::LlmMessage> messages;  // shared with each attempt's request, never copied
  llm::SharedList<llm::LlmToolDef> tools;
  std::optional<nlohmann::json> extras;  // provider extras
  llm::LlmCallPurpose purpose = llm::LlmCallPurpose::answer;
};

// The model call. `candidates` is the run's list; after a recovery it starts
// with the candidate that answered.
boost::asio::awaitable<agent_core::ModelCallResult> stream_with_failover(
    ModelCallContext& context, const ModelCallRequest& request, std::vector<agent_core::ModelSelection>& candidates);

// The wait after a failed attempt with index `attempt_index` (0-based):
// the hint raised to 200 ms, doubled per attempt (at most 2^3), clamped to
// 200..15000 ms, plus a jitter below min(delay/4, 1000)+1 from the clock's
// sub-second nanoseconds folded over the run id; at most 15000 ms.
std::uint64_t retry_backoff_ms(std::uint64_t retry_after_ms, std::uint32_t attempt_index, std::uint32_t subsec_nanos,
                               std::string_view run_id);

// network, unknown, overload, rate_limit, idle_timeout, model_unavailable, tool_arguments_incomplete.
bool is_recoverable_kind(std::string_view kind);

}  // namespace hadrel::app::agent_run
