// The nested payloads of run events and their fixed JSON forms: the `type`
// tag, optional scalar members, to-do items, planning and background-job
// states, permission outcomes, user questions, the context usage snapshot,
// presented plan steps, quota recovery and failure, the delivery summary and
// run input queue items. The run event serializer composes an event object
// from these writers in the event's key order; the to-do and run-input list
// converters are also used on their own by commands.
//
// Keys are written in the order of each record's fields; an absent optional
// leaves its key out unless a writer says otherwise; a NaN or infinite float
// is written as null. Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <hadrel_repos/todo_item.hpp>
#include <hadrel_types/plan_checks.hpp>
#include <hadrel_types/shared_enums.hpp>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hadrel::repos {

// The kinds of run events, in their declared order.
enum class RunEventKind {
  run_started,
  run_phase,
  message_delta,
  attempt_reset,
  message_reset,
  message_final,
  thinking,
  todo_update,
  planning_updated,
  tool_call,
  tool_call_started,
  tool_result,
  tool_result_delta,
  background_job_status,
  ui_inner_step,
  permission_request,
  permission_resolved,
  question_request,
  question_resolved,
  session_stats,
  artifact,
  artifact_delivered,
  session_renamed,
  delegate_started,
  delegate_finished,
  context_usage,
  context_compact,
  plan_presented,
  retrying,
  provider_switch,
  error,
  done,
  run_queue_update,
  user_message_injected,
};

enum class BackgroundJobState { running, exited, killed, unknown };
enum class PermissionOutcome { approved, denied, timed_out, cancelled };
enum class QuotaRecoveryPrompt { account, daily_free, both };
enum class AccountRecovery { unknown, join, upgrade, recharge };

// The snake-case `type` word of each kind.
std::string_view word_of(RunEventKind kind) noexcept;
// "running", "exited", "killed", "unknown".
std::string_view word_of(BackgroundJobState state) noexcept;
// "approved", "denied", "timed_out", "cancelled".
std::string_view word_of(PermissionOutcome outcome) noexcept;
// "account", "dailyFree", "both".
std::string_view word_of(QuotaRecoveryPrompt prompt) noexcept;
// "unknown", "join", "upgrade", "recharge".
std::string_view word_of(AccountRecovery recovery) noexcept;
// The camel-case words of queue items: "steer", "followUp", "nextTurn".
std::string_view run_input_mode_json_word(types::RunInputMode mode) noexcept;

struct UserQuestionOption {
  std::string label;
  std::optional<std::string> description;
  bool operator==(const UserQuestionOption&) const = default;
};

struct UserQuestion {
  std::string id;
  std::string question;
  std::optional<std::string> header;
  std::vector<UserQuestionOption> options;  // left out when empty
  bool multi_select = false;                // multiSelect
  bool operator==(const UserQuestion&) const = default;
};

struct ContextBreakdownEntry {
  std::string id;
  std::uint64_t raw_estimated_tokens = 0;  // rawEstimatedTokens
  bool operator==(const ContextBreakdownEntry&) const = default;
};

struct ContextCategory {
  std::string id;
  std::string label;
  std::string label_key;  // labelKey
  std::uint64_t tokens = 0;
  std::uint64_t raw_estimated_tokens = 0;  // rawEstimatedTokens
  std::optional<std::string> detail;
  std::vector<ContextBreakdownEntry> breakdown;  // left out when empty
  bool operator==(const ContextCategory&) const = default;
};

struct ContextUsageSnapshot {
  std::uint64_t used_tokens = 0;
  std::uint64_t total_tokens = 0;
  double usage_percent = 0;
  bool estimated = false;
  std::uint64_t free_tokens = 0;
  double soft_threshold_percent = 0;
  double hard_threshold_percent = 0;
  std::uint64_t work_budget_tokens = 0;
  double work_usage_percent = 0;
  std::vector<ContextCategory> categories;  // always written
  std::uint32_t measurement_version = 0;
  std::string projection_version;
  std::string input_source;
  std::string window_source;
  std::string scope;
  std::uint64_t raw_estimated_tokens = 0;
  std::optional<std::int64_t> calibration_residual_tokens;
  std::optional<std::uint64_t> request_generation;
  std::optional<std::string> request_fingerprint;
  bool operator==(const ContextUsageSnapshot&) const = default;
};

struct PresentedStepAcceptance {
  std::string kind;
  std::string path;
  std::optional<std::string> expect;
  bool operator==(const PresentedStepAcceptance&) const = default;
};

// A step of a plan shown to the user; lighter than a stored plan step.
struct PresentedPlanStep {
  std::string title;
  std::optional<std::string> detail;
  std::optional<PresentedStepAcceptance> acceptance;
  bool operator==(const PresentedPlanStep&) const = default;
};

struct ModelSelection {
  std::string provider_id;  // providerId
  std::string model_id;     // modelId
  bool operator==(const ModelSelection&) const = default;
};

struct QuotaRecovery {
  std::uint8_t version = 0;
  QuotaRecoveryPrompt prompt = QuotaRecoveryPrompt::account;
  bool retry_current_run = false;                // retryCurrentRun
  std::optional<ModelSelection> next_selection;  // nextSelection
  AccountRecovery account_recovery = AccountRecovery::unknown;
  bool operator==(const QuotaRecovery&) const = default;
};

struct QuotaBlockedWindow {
  std::string quota;
  std::string window;
  std::optional<std::string> resets_at;       // resetsAt
  std::optional<bool> request_exceeds_limit;  // requestExceedsLimit
  bool operator==(const QuotaBlockedWindow&) const = default;
};

struct QuotaFailureDetail {
  std::optional<std::string> resets_at;             // resetsAt
  std::vector<QuotaBlockedWindow> blocked_windows;  // left out when empty
  bool operator==(const QuotaFailureDetail&) const = default;
};

struct QuotaFailure {
  std::uint8_t version = 0;
  std::string provider_id;  // providerId
  std::string code;
  std::optional<std::uint16_t> http_status;  // httpStatus
  std::optional<QuotaFailureDetail> quota;
  bool operator==(const QuotaFailure&) const = default;
};

struct DeliverySummary {
  std::string state;
  std::uint32_t business_tool_calls = 0;
  std::uint32_t primary_artifacts = 0;
  std::uint32_t tool_errors = 0;
  bool confirmation_used = false;
  bool finish_settled = false;
  std::optional<std::uint32_t> attachment_write_granted;
  std::optional<bool> attachment_read_observed;
  std::vector<std::string> attachment_name_tokens;  // left out when empty
  std::vector<std::string> primary_title_tokens;    // left out when empty
  bool operator==(const DeliverySummary&) const = default;
};

// One entry of a session's run input queue.
struct RunInputItem {
  std::string id;
  std::string session_id;
  std::optional<std::string> run_id;  // written as null when not bound to a run
  types::RunInputMode mode = types::RunInputMode::steer;
  std::string text;
  std::int64_t position = 0;
  std::int64_t priority = 0;
  std::int64_t revision = 0;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::optional<std::string> consumed;
  bool operator==(const RunInputItem&) const = default;
};

// Member writers: each appends one key to `object`.

// `type`, the first key of every event object.
void serialize_event_type(nlohmann::ordered_json& object, RunEventKind kind);
// `todos`, also when empty.
void serialize_todos_member(nlohmann::ordered_json& object, const std::vector<TodoItem>& items);
void serialize_planning_state_member(nlohmann::ordered_json& object, types::PlanningState state);
// `plan`: the written plan, or null without one.
void serialize_plan_member(nlohmann::ordered_json& object, const std::optional<types::PlanSpecV2>& plan);
void serialize_job_state_member(nlohmann::ordered_json& object, BackgroundJobState state);
void serialize_exit_code_member(nlohmann::ordered_json& object, std::int32_t code);
// `metadata`: the value copied unchanged.
void serialize_metadata_member(nlohmann::ordered_json& object, const nlohmann::json& value);
void serialize_permission_outcome_member(nlohmann::ordered_json& object, PermissionOutcome outcome);
void serialize_questions_member(nlohmann::ordered_json& object, const std::vector<UserQuestion>& questions);
void serialize_context_snapshot_member(nlohmann::ordered_json& object, const ContextUsageSnapshot& snapshot);
// `steps`, also when empty.
void serialize_presented_plan_steps_member(nlohmann::ordered_json& object, const std::vector<PresentedPlanStep>& steps);
void serialize_quota_recovery_member(nlohmann::ordered_json& object, const QuotaRecovery& recovery);
void serialize_quota_failure_member(nlohmann::ordered_json& object, const QuotaFailure& failure);
void serialize_delivery_member(nlohmann::ordered_json& object, const DeliverySummary& summary);
// `items`, also when empty.
void serialize_run_queue_items_member(nlohmann::ordered_json& object, const std::vector<RunInputItem>& items);

// Typed optional scalars: a value is written in its JSON form, none as null.
// Callers that must leave an absent field out check presence first.
void serialize_optional_flag_member(nlohmann::ordered_json& object, std::string_view key, std::optional<bool> value);
void serialize_optional_u64_member(nlohmann::ordered_json& object, std::string_view key,
                                   std::optional<std::uint64_t> value);
// A NaN or infinite value is written as null.
void serialize_optional_f64_member(nlohmann::ordered_json& object, std::string_view key, std::optional<double> value);
void serialize_optional_u8_member(nlohmann::ordered_json& object, std::string_view key,
                                  std::optional<std::uint8_t> value);
void serialize_optional_u16_member(nlohmann::ordered_json& object, std::string_view key,
                                   std::optional<std::uint16_t> value);
void serialize_optional_u32_member(nlohmann::ordered_json& object, std::string_view key,
                                   std::optional<std::uint32_t> value);
void serialize_optional_i64_member(nlohmann::ordered_json& object, std::string_view key,
                                   std::optional<std::int64_t> value);
void serialize_i64_member(nlohmann::ordered_json& object, std::string_view key, std::int64_t value);

// Converters returning whole values.
nlohmann::ordered_json serialize_todo_items(const std::vector<TodoItem>& items);
nlohmann::ordered_json serialize_run_input_items(const std::vector<RunInputItem>& items);
nlohmann::ordered_json serialize_run_input_item(const RunInputItem& item);
nlohmann::ordered_json serialize_context_usage_snapshot(const ContextUsageSnapshot& snapshot);

}  // namespace hadrel::repos
