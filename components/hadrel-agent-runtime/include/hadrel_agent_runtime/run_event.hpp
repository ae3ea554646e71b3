// The one event vocabulary of an agent run: 34 kinds, each a plain struct
// carrying the run id and its fields, and their JSON form as the desktop
// shell receives it (one object tagged by `type`, members in ascending name
// order, absent optionals left out). Plain values; thread-compatible.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include <hadrel_repos/run_event_payloads.hpp>
#include <hadrel_repos/todo_item.hpp>
#include <hadrel_types/plan_checks.hpp>
#include <hadrel_types/shared_enums.hpp>

namespace hadrel::agent_runtime {

// The nested records of the vocabulary are the shared store records.
using repos::AccountRecovery;
using repos::BackgroundJobState;
using repos::ContextUsageSnapshot;
using repos::DeliverySummary;
using repos::PermissionOutcome;
using repos::PresentedPlanStep;
using repos::QuotaFailure;
using repos::QuotaRecovery;
using repos::QuotaRecoveryPrompt;
using repos::RunEventKind;
using QuestionItem = repos::UserQuestion;
using QuestionOption = repos::UserQuestionOption;
using RunInputQueueItem = repos::RunInputItem;
using TodoItem = repos::TodoItem;

struct RunStartedEvent {
  std::string run_id{};
  std::string session_id{};
};

struct RunPhaseEvent {
  std::string run_id{};
  std::string phase{};
  std::optional<std::string> detail{};
  std::optional<std::string> auto_resolved_model_id{};
};

struct MessageDeltaEvent {
  std::string run_id{};
  std::string delta{};
};

// The streamed attempt so far is void.
struct AttemptResetEvent {
  std::string run_id{};
};

struct MessageResetEvent {
  std::string run_id{};
  std::string reason{};
};

struct MessageFinalEvent {
  std::string run_id{};
  std::optional<std::string> message_id{};
  std::string text{};
  bool interrupted = false;
};

struct ThinkingEvent {
  std::string run_id{};
  std::string text{};
};

struct TodoUpdateEvent {
  std::string run_id{};
  std::vector<TodoItem> todos{};
};

struct PlanningUpdatedEvent {
  std::string run_id{};
  std::string session_id{};
  types::PlanningState state = types::PlanningState::assessing;
  std::string decision{};
  std::optional<types::PlanSpecV2> plan{};
  std::optional<std::string> reason{};
};

struct ToolCallEvent {
  std::string run_id{};
  std::string call_id{};
  std::string name{};
  std::string arguments{};  // the argument text as the model produced it
};

struct ToolCallStartedEvent {
  std::string run_id{};
  std::string call_id{};
  std::string name{};
};

struct ToolResultEvent {
  std::string run_id{};
  std::string call_id{};
  std::string result{};
  std::optional<bool> is_error{};
};

struct ToolResultDeltaEvent {
  std::string run_id{};
  std::string call_id{};
  std::string name{};
  std::string channel{};
  std::string delta{};
  std::optional<std::string> status_code{};
};

struct BackgroundJobStatusEvent {
  std::string run_id{};
  std::string session_id{};
  std::string call_id{};
  std::string job_id{};
  BackgroundJobState state = BackgroundJobState::unknown;
  std::optional<std::int32_t> exit_code{};
  std::optional<std::uint64_t> last_output_at_ms{};
};

struct UiInnerStepEvent {
  std::string run_id{};
  std::string tool{};
  std::uint32_t step = 0;
  std::string operation{};
  std::optional<std::string> target{};
  std::optional<double> confidence{};
  std::optional<std::string> model{};
  std::optional<std::string> yield_reason{};
  std::optional<std::uint64_t> input_tokens{};
  std::optional<std::uint64_t> output_tokens{};
};

struct PermissionRequestEvent {
  std::string run_id{};
  std::string request_id{};
  std::string tool{};
  std::string description{};
  std::optional<std::string> kind{};
  std::optional<std::uint8_t> risk_tier{};
  std::optional<std::string> permission_scope{};
  std::optional<nlohmann::json> metadata{};
};

struct PermissionResolvedEvent {
  std::string run_id{};
  std::string request_id{};
  bool approved = false;
  std::uint64_t wait_ms = 0;
  std::optional<std::string> session_id{};
  std::optional<PermissionOutcome> outcome{};
};

struct QuestionRequestEvent {
  std::string run_id{};
  std::string request_id{};
  std::string question{};
  std::vector<std::string> options{};     // always written, also when empty
  std::vector<QuestionItem> questions{};  // left out when empty
};

struct QuestionResolvedEvent {
  std::string run_id{};
  std::string request_id{};
  bool answered = false;
  std::uint64_t wait_ms = 0;
  std::optional<std::string> session_id{};
};

struct SessionStatsEvent {
  std::string run_id{};
  std::string session_id{};
  std::uint32_t turns = 0;
  std::uint32_t steps = 0;
  std::uint64_t llm_ms = 0;
  std::uint64_t tool_ms = 0;
  std::uint64_t wait_user_ms = 0;
  std::uint64_t wait_approval_ms = 0;
  std::optional<std::uint64_t> ttft_ms_avg{};
  std::optional<double> decode_tok_per_sec{};
  std::optional<std::uint8_t> cache_hit_percent{};
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
};

struct ArtifactEvent {
  std::string run_id{};
  std::string artifact_id{};
  std::string kind{};
  std::string title{};
  std::string path{};
  std::optional<std::string> logical_path{};
  std::optional<std::int64_t> created_at{};
  std::optional<std::string> delivery_tier{};
  std::optional<std::string> presentation_kind{};
  std::optional<bool> visible{};
  std::optional<bool> tier_provisional{};
};

struct ArtifactDeliveredEvent {
  std::string run_id{};
  std::string path{};
  std::string artifact_id{};
  std::string logical_path{};
  std::int64_t revision = 0;
  std::string content_sha256{};
  std::string kind{};
  std::uint64_t size_bytes = 0;
  std::optional<std::string> delivery_tier{};
};

struct SessionRenamedEvent {
  std::string run_id{};
  std::string session_id{};
  std::string title{};
};

struct DelegateStartedEvent {
  std::string run_id{};
  std::string sub_run_id{};
  std::string task{};
  std::optional<std::string> display_name{};
  std::optional<std::string> agent_type{};
  std::optional<std::uint32_t> depth{};
  std::optional<std::string> parent_run_id{};
  std::optional<std::string> root_run_id{};
  std::optional<std::string> bound_task_id{};
  std::optional<std::string> work_dir{};
};

struct DelegateFinishedEvent {
  std::string run_id{};
  std::string sub_run_id{};
  std::string summary_preview{};
  std::optional<std::string> status{};
  std::optional<std::string> error{};
  std::optional<std::int64_t> duration_ms{};
  std::optional<std::string> agent_type{};
  std::optional<std::uint32_t> depth{};
  std::optional<std::string> bound_task_id{};
};

struct ContextUsageEvent {
  std::string run_id{};
  std::string session_id{};
  ContextUsageSnapshot snapshot{};
};

struct ContextCompactEvent {
  std::string run_id{};
  std::string session_id{};
  std::string compact_id{};
  std::string status{};
  std::string kind{};
  std::optional<std::uint64_t> tokens_before{};
  std::optional<std::uint64_t> tokens_after{};
  std::optional<std::uint64_t> tokens_saved{};
  std::optional<std::uint32_t> messages_compacted{};
  std::optional<std::uint32_t> reduction_bps{};  // basis points
  std::optional<bool> reference_gain_passed{};
};

struct PlanPresentedEvent {
  std::string run_id{};
  std::string session_id{};
  std::optional<std::string> summary{};
  std::vector<PresentedPlanStep> steps{};
};

struct RetryingEvent {
  std::string run_id{};
  std::uint32_t attempt = 0;
  std::uint32_t max_attempts = 0;
  std::string reason{};
  std::string provider{};
  std::optional<std::string> kind{};
  std::optional<std::string> error_code{};
  std::optional<std::string> detail{};
};

struct ProviderSwitchEvent {
  std::string run_id{};
  std::string from_provider{};
  std::optional<std::string> from_provider_id{};
  std::string from_model{};
  std::string to_provider{};
  std::optional<std::string> to_provider_id{};
  std::string to_model{};
  std::string reason{};
};

struct ErrorEvent {
  std::string run_id{};
  std::string code{};
  std::string message{};
  bool retryable = false;
  std::optional<std::string> kind{};
  std::optional<std::string> detail{};
  std::optional<QuotaRecovery> quota_recovery{};
  std::optional<QuotaFailure> quota_failure{};
};

struct DoneEvent {
  std::string run_id{};
  std::optional<std::string> stop_predicate{};
  std::optional<std::string> gates_used{};
  std::optional<std::string> living_loop{};
  std::optional<bool> unattended{};
  std::optional<bool> session_idle{};
  std::optional<bool> task_complete{};
  std::optional<std::string> final_message_id{};
  std::optional<std::string> content{};
  std::optional<DeliverySummary> delivery{};
  std::optional<std::string> cancel_reason{};
};

struct RunQueueUpdateEvent {
  std::string run_id{};
  std::string session_id{};
  std::string reason{};
  std::vector<RunInputQueueItem> items{};
};

struct UserMessageInjectedEvent {
  std::string run_id{};
  std::string session_id{};
  std::string message_id{};
  std::string content{};
  std::string source{};
};

// One event of a run. The alternatives follow RunEventKind, so
// `kind()` is the index of the held alternative.
struct RunEvent {
  using Data = std::variant<RunStartedEvent, RunPhaseEvent, MessageDeltaEvent, AttemptResetEvent, MessageResetEvent,
                            MessageFinalEvent, ThinkingEvent, TodoUpdateEvent, PlanningUpdatedEvent, ToolCallEvent,
                            ToolCallStartedEvent, ToolResultEvent, ToolResultDeltaEvent, BackgroundJobStatusEvent,
                            UiInnerStepEvent, PermissionRequestEvent, PermissionResolvedEvent, QuestionRequestEvent,
                            QuestionResolvedEvent, SessionStatsEvent, ArtifactEvent, ArtifactDeliveredEvent,
                            SessionRenamedEvent, DelegateStartedEvent, DelegateFinishedEvent, ContextUsageEvent,
                            ContextCompactEvent, PlanPresentedEvent, RetryingEvent, ProviderSwitchEvent, ErrorEvent,
                            DoneEvent, RunQueueUpdateEvent, UserMessageInjectedEvent>;

  Data data;

  template <class Kind>
    requires std::is_constructible_v<Data, Kind&&> && (!std::is_same_v<std::remove_cvref_t<Kind>, RunEvent>)
  RunEvent(Kind&& kind) : data(std::forward<Kind>(kind)) {}  // NOLINT: implicit on purpose

  RunEventKind kind() const noexcept { return static_cast<RunEventKind>(data.index()); }
  const std::string& run_id() const noexcept;

  template <class Kind>
  const Kind* get_if() const noexcept {
    return std::get_if<Kind>(&data);
  }
  template <class Kind>
  Kind* get_if() noexcept {
    return std::get_if<Kind>(&data);
  }
};

// A run event with the position of the run-journal row that recorded it.
// Only lent to sinks: a sink reads it during the call and keeps no reference.
struct JournaledRunEvent {
  RunEvent event;
  std::int64_t journal_id = 0;
  std::int64_t state_version = 0;
  std::int64_t generation = 0;
};

// The event could not be turned into JSON; callers drop the event.
struct RunEventSerializeError {
  std::string message{};
};

// The event's JSON object: `type`, `runId` and the kind's members; absent
// optionals and empty-omitted lists left out, non-finite floats as null,
// text that is not valid UTF-8 carried with U+FFFD in place of bad bytes.
std::expected<nlohmann::json, RunEventSerializeError> serialize_run_event(const RunEvent& event);

// The same object as compact JSON text, byte for byte what nlohmann's dump()
// gives for serialize_run_event's value, written without building the tree.
std::expected<std::string, RunEventSerializeError> serialize_run_event_text(const RunEvent& event);

// Deep copy, for producers that still need an event they hand to a sink.
RunEvent clone_run_event(const RunEvent& event);

// The `type` word of a kind ("run_started", ...).
std::string_view run_event_kind_name(RunEventKind kind) noexcept;

}  // namespace hadrel::agent_runtime
