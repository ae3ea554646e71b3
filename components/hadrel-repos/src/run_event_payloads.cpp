#include <array>
#include <cmath>
#include <hadrel_repos/plan_spec_written_form.hpp>
#include <hadrel_repos/run_event_payloads.hpp>

namespace hadrel::repos {

namespace run_event_payloads_detail {

using Json = nlohmann::ordered_json;

constexpr std::array<std::string_view, 34> kEventKindWords = {"run_started",
                                                              "run_phase",
                                                              "message_delta",
                                                              "attempt_reset",
                                                              "message_reset",
                                                              "message_final",
                                                              "thinking",
                                                              "todo_update",
                                                              "planning_updated",
                                                              "tool_call",
                                                              "tool_call_started",
                                                              "tool_result",
                                                              "tool_result_delta",
                                                              "background_job_status",
                                                              "ui_inner_step",
                                                              "permission_request",
                                                              "permission_resolved",
                                                              "question_request",
                                                              "question_resolved",
                                                              "session_stats",
                                                              "artifact",
                                                              "artifact_delivered",
                                                              "session_renamed",
                                                              "delegate_started",
                                                              "delegate_finished",
                                                              "context_usage",
                                                              "context_compact",
                                                              "plan_presented",
                                                              "retrying",
                                                              "provider_switch",
                                                              "error",
                                                              "done",
                                                              "run_queue_update",
                                                              "user_message_injected"};
constexpr std::array<std::string_view, 4> kJobStateWords = {"running", "exited", "killed", "unknown"};
constexpr std::array<std::string_view, 4> kPermissionOutcomeWords = {"approved", "denied", "timed_out", "cancelled"};
constexpr std::array<std::string_view, 3> kQuotaPromptWords = {"account", "dailyFree", "both"};
constexpr std::array<std::string_view, 4> kAccountRecoveryWords = {"unknown", "join", "upgrade", "recharge"};
constexpr std::array<std::string_view, 3> kRunInputModeJsonWords = {"steer", "followUp", "nextTurn"};

template <class Enum, std::size_t N>
std::string_view word_from(const std::array<std::string_view, N>& words, Enum value) noexcept {
  return words[static_cast<std::size_t>(value)];
}

Json word_value(std::string_view word) { return std::string(word); }

Json float_value(double x) { return std::isfinite(x) ? Json(x) : Json(nullptr); }

Json question_value(const UserQuestion& question) {
  Json j = Json::object();
  j["id"] = question.id;
  j["question"] = question.question;
  if (question.header) j["header"] = *question.header;
  if (!question.options.empty()) {
    Json options = Json::array();
    for (const auto& option : question.options) {
      Json o = Json::object();
      o["label"] = option.label;
      if (option.description) o["description"] = *option.description;
      options.push_back(std::move(o));
    }
    j["options"] = std::move(options);
  }
  j["multiSelect"] = question.multi_select;
  return j;
}

Json category_value(const ContextCategory& category) {
  Json j = Json::object();
  j["id"] = category.id;
  j["label"] = category.label;
  j["labelKey"] = category.label_key;
  j["tokens"] = category.tokens;
  j["rawEstimatedTokens"] = category.raw_estimated_tokens;
  if (category.detail) j["detail"] = *category.detail;
  if (!category.breakdown.empty()) {
    Json breakdown = Json::array();
    for (const auto& entry : category.breakdown) {
      Json e = Json::object();
      e["id"] = entry.id;
      e["rawEstimatedTokens"] = entry.raw_estimated_tokens;
      breakdown.push_back(std::move(e));
    }
    j["breakdown"] = std::move(breakdown);
  }
  return j;
}

Json presented_step_value(const PresentedPlanStep& step) {
  Json j = Json::object();
  j["title"] = step.title;
  if (step.detail) j["detail"] = *step.detail;
  if (step.acceptance) {
    Json a = Json::object();
    a["kind"] = step.acceptance->kind;
    a["path"] = step.acceptance->path;
    if (step.acceptance->expect) a["expect"] = *step.acceptance->expect;
    j["acceptance"] = std::move(a);
  }
  return j;
}

Json blocked_window_value(const QuotaBlockedWindow& window) {
  Json j = Json::object();
  j["quota"] = window.quota;
  j["window"] = window.window;
  if (window.resets_at) j["resetsAt"] = *window.resets_at;
  if (window.request_exceeds_limit)
    serialize_optional_flag_member(j, "requestExceedsLimit", window.request_exceeds_limit);
  return j;
}

}  // namespace run_event_payloads_detail

std::string_view word_of(RunEventKind kind) noexcept {
  return run_event_payloads_detail::word_from(run_event_payloads_detail::kEventKindWords, kind);
}
std::string_view word_of(BackgroundJobState state) noexcept {
  return run_event_payloads_detail::word_from(run_event_payloads_detail::kJobStateWords, state);
}
std::string_view word_of(PermissionOutcome outcome) noexcept {
  return run_event_payloads_detail::word_from(run_event_payloads_detail::kPermissionOutcomeWords, outcome);
}
std::string_view word_of(QuotaRecoveryPrompt prompt) noexcept {
  return run_event_payloads_detail::word_from(run_event_payloads_detail::kQuotaPromptWords, prompt);
}
std::string_view word_of(AccountRecovery recovery) noexcept {
  return run_event_payloads_detail::word_from(run_event_payloads_detail::kAccountRecoveryWords, recovery);
}
std::string_view run_input_mode_json_word(types::RunInputMode mode) noexcept {
  return run_event_payloads_detail::word_from(run_event_payloads_detail::kRunInputModeJsonWords, mode);
}

void serialize_event_type(nlohmann::ordered_json& object, RunEventKind kind) {
  object["type"] = run_event_payloads_detail::word_value(word_of(kind));
}

void serialize_todos_member(nlohmann::ordered_json& object, const std::vector<TodoItem>& items) {
  object["todos"] = serialize_todo_items(items);
}

void serialize_planning_state_member(nlohmann::ordered_json& object, types::PlanningState state) {
  object["state"] = run_event_payloads_detail::word_value(types::word_of(state));
}

void serialize_plan_member(nlohmann::ordered_json& object, const std::optional<types::PlanSpecV2>& plan) {
  object["plan"] = plan ? serialize_plan_spec_v2(*plan) : nlohmann::ordered_json(nullptr);
}

void serialize_job_state_member(nlohmann::ordered_json& object, BackgroundJobState state) {
  object["state"] = run_event_payloads_detail::word_value(word_of(state));
}

void serialize_exit_code_member(nlohmann::ordered_json& object, std::int32_t code) { object["exitCode"] = code; }

void serialize_metadata_member(nlohmann::ordered_json& object, const nlohmann::json& value) {
  object["metadata"] = nlohmann::ordered_json(value);
}

void serialize_permission_outcome_member(nlohmann::ordered_json& object, PermissionOutcome outcome) {
  object["outcome"] = run_event_payloads_detail::word_value(word_of(outcome));
}

void serialize_questions_member(nlohmann::ordered_json& object, const std::vector<UserQuestion>& questions) {
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  for (const auto& question : questions) array.push_back(run_event_payloads_detail::question_value(question));
  object["questions"] = std::move(array);
}

nlohmann::ordered_json serialize_context_usage_snapshot(const ContextUsageSnapshot& snapshot) {
  namespace d = run_event_payloads_detail;
  d::Json j = d::Json::object();
  j["usedTokens"] = snapshot.used_tokens;
  j["totalTokens"] = snapshot.total_tokens;
  j["usagePercent"] = d::float_value(snapshot.usage_percent);
  j["estimated"] = snapshot.estimated;
  j["freeTokens"] = snapshot.free_tokens;
  j["softThresholdPercent"] = d::float_value(snapshot.soft_threshold_percent);
  j["hardThresholdPercent"] = d::float_value(snapshot.hard_threshold_percent);
  j["workBudgetTokens"] = snapshot.work_budget_tokens;
  j["workUsagePercent"] = d::float_value(snapshot.work_usage_percent);
  d::Json categories = d::Json::array();
  for (const auto& category : snapshot.categories) categories.push_back(d::category_value(category));
  j["categories"] = std::move(categories);
  j["measurementVersion"] = snapshot.measurement_version;
  j["projectionVersion"] = snapshot.projection_version;
  j["inputSource"] = snapshot.input_source;
  j["windowSource"] = snapshot.window_source;
  j["scope"] = snapshot.scope;
  j["rawEstimatedTokens"] = snapshot.raw_estimated_tokens;
  if (snapshot.calibration_residual_tokens)
    serialize_optional_i64_member(j, "calibrationResidualTokens", snapshot.calibration_residual_tokens);
  if (snapshot.request_generation) serialize_optional_u64_member(j, "requestGeneration", snapshot.request_generation);
  if (snapshot.request_fingerprint) j["requestFingerprint"] = *snapshot.request_fingerprint;
  return j;
}

void serialize_context_snapshot_member(nlohmann::ordered_json& object, const ContextUsageSnapshot& snapshot) {
  object["snapshot"] = serialize_context_usage_snapshot(snapshot);
}

void serialize_presented_plan_steps_member(nlohmann::ordered_json& object,
                                           const std::vector<PresentedPlanStep>& steps) {
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  for (const auto& step : steps) array.push_back(run_event_payloads_detail::presented_step_value(step));
  object["steps"] = std::move(array);
}

void serialize_quota_recovery_member(nlohmann::ordered_json& object, const QuotaRecovery& recovery) {
  namespace d = run_event_payloads_detail;
  d::Json j = d::Json::object();
  j["version"] = recovery.version;
  j["prompt"] = d::word_value(word_of(recovery.prompt));
  j["retryCurrentRun"] = recovery.retry_current_run;
  if (recovery.next_selection) {
    d::Json selection = d::Json::object();
    selection["providerId"] = recovery.next_selection->provider_id;
    selection["modelId"] = recovery.next_selection->model_id;
    j["nextSelection"] = std::move(selection);
  }
  j["accountRecovery"] = d::word_value(word_of(recovery.account_recovery));
  object["quotaRecovery"] = std::move(j);
}

void serialize_quota_failure_member(nlohmann::ordered_json& object, const QuotaFailure& failure) {
  namespace d = run_event_payloads_detail;
  d::Json j = d::Json::object();
  j["version"] = failure.version;
  j["providerId"] = failure.provider_id;
  j["code"] = failure.code;
  if (failure.http_status) serialize_optional_u16_member(j, "httpStatus", failure.http_status);
  if (failure.quota) {
    d::Json quota = d::Json::object();
    if (failure.quota->resets_at) quota["resetsAt"] = *failure.quota->resets_at;
    if (!failure.quota->blocked_windows.empty()) {
      d::Json windows = d::Json::array();
      for (const auto& window : failure.quota->blocked_windows) windows.push_back(d::blocked_window_value(window));
      quota["blockedWindows"] = std::move(windows);
    }
    j["quota"] = std::move(quota);
  }
  object["quotaFailure"] = std::move(j);
}

void serialize_delivery_member(nlohmann::ordered_json& object, const DeliverySummary& summary) {
  namespace d = run_event_payloads_detail;
  d::Json j = d::Json::object();
  j["state"] = summary.state;
  j["businessToolCalls"] = summary.business_tool_calls;
  j["primaryArtifacts"] = summary.primary_artifacts;
  j["toolErrors"] = summary.tool_errors;
  j["confirmationUsed"] = summary.confirmation_used;
  j["finishSettled"] = summary.finish_settled;
  if (summary.attachment_write_granted)
    serialize_optional_u32_member(j, "attachmentWriteGranted", summary.attachment_write_granted);
  if (summary.attachment_read_observed)
    serialize_optional_flag_member(j, "attachmentReadObserved", summary.attachment_read_observed);
  if (!summary.attachment_name_tokens.empty())
    j["attachmentNameTokens"] = serialize_string_list(summary.attachment_name_tokens);
  if (!summary.primary_title_tokens.empty())
    j["primaryTitleTokens"] = serialize_string_list(summary.primary_title_tokens);
  object["delivery"] = std::move(j);
}

void serialize_run_queue_items_member(nlohmann::ordered_json& object, const std::vector<RunInputItem>& items) {
  object["items"] = serialize_run_input_items(items);
}

void serialize_optional_flag_member(nlohmann::ordered_json& object, std::string_view key, std::optional<bool> value) {
  object[std::string(key)] = value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

void serialize_optional_u64_member(nlohmann::ordered_json& object, std::string_view key,
                                   std::optional<std::uint64_t> value) {
  object[std::string(key)] = value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

void serialize_optional_f64_member(nlohmann::ordered_json& object, std::string_view key, std::optional<double> value) {
  object[std::string(key)] = value ? run_event_payloads_detail::float_value(*value) : nlohmann::ordered_json(nullptr);
}

void serialize_optional_u8_member(nlohmann::ordered_json& object, std::string_view key,
                                  std::optional<std::uint8_t> value) {
  object[std::string(key)] = value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

void serialize_optional_u16_member(nlohmann::ordered_json& object, std::string_view key,
                                   std::optional<std::uint16_t> value) {
  object[std::string(key)] = value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

void serialize_optional_u32_member(nlohmann::ordered_json& object, std::string_view key,
                                   std::optional<std::uint32_t> value) {
  object[std::string(key)] = value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

void serialize_optional_i64_member(nlohmann::ordered_json& object, std::string_view key,
                                   std::optional<std::int64_t> value) {
  object[std::string(key)] = value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

void serialize_i64_member(nlohmann::ordered_json& object, std::string_view key, std::int64_t value) {
  object[std::string(key)] = value;
}

nlohmann::ordered_json serialize_todo_items(const std::vector<TodoItem>& items) {
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  for (const auto& item : items) {
    nlohmann::ordered_json j;
    to_json(j, item);
    array.push_back(std::move(j));
  }
  return array;
}

nlohmann::ordered_json serialize_run_input_item(const RunInputItem& item) {
  namespace d = run_event_payloads_detail;
  d::Json j = d::Json::object();
  j["id"] = item.id;
  j["sessionId"] = item.session_id;
  j["runId"] = item.run_id ? d::Json(*item.run_id) : d::Json(nullptr);
  j["mode"] = d::word_value(run_input_mode_json_word(item.mode));
  j["text"] = item.text;
  serialize_i64_member(j, "position", item.position);
  serialize_i64_member(j, "priority", item.priority);
  serialize_i64_member(j, "revision", item.revision);
  serialize_i64_member(j, "createdAt", item.created_at);
  serialize_i64_member(j, "updatedAt", item.updated_at);
  if (item.consumed) j["consumed"] = *item.consumed;
  return j;
}

nlohmann::ordered_json serialize_run_input_items(const std::vector<RunInputItem>& items) {
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  for (const auto& item : items) array.push_back(serialize_run_input_item(item));
  return array;
}

}  // namespace hadrel::repos
