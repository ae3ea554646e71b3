#include <hadrel_agent_runtime/run_event.hpp>

#include <cmath>
#include <concepts>

#include "sorted_object_text.hpp"

#include <hadrel_repos/plan_spec_written_form.hpp>
#include <hadrel_util/text.hpp>
#include <hadrel_util/utf8_lossy.hpp>

namespace hadrel::agent_runtime {
namespace run_event_json_detail {

using Json = nlohmann::json;
using run_event_text_detail::EncodedValue;
using run_event_text_detail::SortedObjectText;

// Both the tree and the text writer order members by name, so insertion
// order does not matter. `J` is the tree or a SortedObjectText.
template <class J, class T>
void put(J& j, const char* key, const T& value) {
  j[key] = value;
}

template <class J, class T>
void put(J& j, const char* key, const std::optional<T>& value) {
  if (value) j[key] = *value;
}

Json float_json(double value) { return std::isfinite(value) ? Json(value) : Json(nullptr); }

// The text writer puts a non-finite number as null itself, without a tree.
void put_number(Json& j, const char* key, double value) { j[key] = float_json(value); }
void put_number(SortedObjectText& j, const char* key, double value) { j[key] = value; }

template <class J>
void put(J& j, const char* key, const std::optional<double>& value) {
  if (value) put_number(j, key, *value);
}

// The store records write their members in field order; the event wire form
// orders them by name, which the conversion to a sorted object does.
Json sorted(const nlohmann::ordered_json& value) { return Json(value); }

Json todo_list_json(const std::vector<TodoItem>& todos) { return sorted(repos::serialize_todo_items(todos)); }

Json questions_json(const std::vector<QuestionItem>& questions) {
  nlohmann::ordered_json holder = nlohmann::ordered_json::object();
  repos::serialize_questions_member(holder, questions);
  return sorted(holder["questions"]);
}

Json presented_steps_json(const std::vector<PresentedPlanStep>& steps) {
  nlohmann::ordered_json holder = nlohmann::ordered_json::object();
  repos::serialize_presented_plan_steps_member(holder, steps);
  return sorted(holder["steps"]);
}

Json quota_recovery_json(const QuotaRecovery& recovery) {
  nlohmann::ordered_json holder = nlohmann::ordered_json::object();
  repos::serialize_quota_recovery_member(holder, recovery);
  return sorted(holder["quotaRecovery"]);
}

Json quota_failure_json(const QuotaFailure& failure) {
  nlohmann::ordered_json holder = nlohmann::ordered_json::object();
  repos::serialize_quota_failure_member(holder, failure);
  return sorted(holder["quotaFailure"]);
}

Json delivery_json(const DeliverySummary& summary) {
  nlohmann::ordered_json holder = nlohmann::ordered_json::object();
  repos::serialize_delivery_member(holder, summary);
  return sorted(holder["delivery"]);
}

Json word(std::string_view text) { return Json(std::string(text)); }

template <class J>
void members(J& j, const RunStartedEvent& e) { put(j, "sessionId", e.session_id); }

template <class J>
void members(J& j, const RunPhaseEvent& e) {
  put(j, "phase", e.phase);
  put(j, "detail", e.detail);
  put(j, "autoResolvedModelId", e.auto_resolved_model_id);
}

template <class J>
void members(J& j, const MessageDeltaEvent& e) { put(j, "delta", e.delta); }

template <class J>
void members(J&, const AttemptResetEvent&) {}

template <class J>
void members(J& j, const MessageResetEvent& e) { put(j, "reason", e.reason); }

template <class J>
void members(J& j, const MessageFinalEvent& e) {
  put(j, "messageId", e.message_id);
  put(j, "text", e.text);
  put(j, "interrupted", e.interrupted);
}

template <class J>
void members(J& j, const ThinkingEvent& e) { put(j, "text", e.text); }

template <class J>
void members(J& j, const TodoUpdateEvent& e) { j["todos"] = todo_list_json(e.todos); }

template <class J>
void members(J& j, const PlanningUpdatedEvent& e) {
  put(j, "sessionId", e.session_id);
  j["state"] = word(types::word_of(e.state));
  put(j, "decision", e.decision);
  if (e.plan) j["plan"] = sorted(repos::serialize_plan_spec_v2(*e.plan));
  put(j, "reason", e.reason);
}

template <class J>
void members(J& j, const ToolCallEvent& e) {
  put(j, "callId", e.call_id);
  put(j, "name", e.name);
  put(j, "arguments", e.arguments);
}

template <class J>
void members(J& j, const ToolCallStartedEvent& e) {
  put(j, "callId", e.call_id);
  put(j, "name", e.name);
}

template <class J>
void members(J& j, const ToolResultEvent& e) {
  put(j, "callId", e.call_id);
  put(j, "result", e.result);
  put(j, "isError", e.is_error);
}

template <class J>
void members(J& j, const ToolResultDeltaEvent& e) {
  put(j, "callId", e.call_id);
  put(j, "name", e.name);
  put(j, "channel", e.channel);
  put(j, "delta", e.delta);
  put(j, "statusCode", e.status_code);
}

template <class J>
void members(J& j, const BackgroundJobStatusEvent& e) {
  put(j, "sessionId", e.session_id);
  put(j, "callId", e.call_id);
  put(j, "jobId", e.job_id);
  j["state"] = word(repos::word_of(e.state));
  put(j, "exitCode", e.exit_code);
  put(j, "lastOutputAtMs", e.last_output_at_ms);
}

template <class J>
void members(J& j, const UiInnerStepEvent& e) {
  put(j, "tool", e.tool);
  put(j, "step", e.step);
  put(j, "operation", e.operation);
  put(j, "target", e.target);
  put(j, "confidence", e.confidence);
  put(j, "model", e.model);
  put(j, "yieldReason", e.yield_reason);
  put(j, "inputTokens", e.input_tokens);
  put(j, "outputTokens", e.output_tokens);
}

template <class J>
void members(J& j, const PermissionRequestEvent& e) {
  put(j, "requestId", e.request_id);
  put(j, "tool", e.tool);
  put(j, "description", e.description);
  put(j, "kind", e.kind);
  put(j, "riskTier", e.risk_tier);
  put(j, "permissionScope", e.permission_scope);
  put(j, "metadata", e.metadata);
}

template <class J>
void members(J& j, const PermissionResolvedEvent& e) {
  put(j, "requestId", e.request_id);
  put(j, "approved", e.approved);
  put(j, "waitMs", e.wait_ms);
  put(j, "sessionId", e.session_id);
  if (e.outcome) j["outcome"] = word(repos::word_of(*e.outcome));
}

template <class J>
void members(J& j, const QuestionRequestEvent& e) {
  put(j, "requestId", e.request_id);
  put(j, "question", e.question);
  j["options"] = e.options;
  if (!e.questions.empty()) j["questions"] = questions_json(e.questions);
}

template <class J>
void members(J& j, const QuestionResolvedEvent& e) {
  put(j, "requestId", e.request_id);
  put(j, "answered", e.answered);
  put(j, "waitMs", e.wait_ms);
  put(j, "sessionId", e.session_id);
}

template <class J>
void members(J& j, const SessionStatsEvent& e) {
  put(j, "sessionId", e.session_id);
  put(j, "turns", e.turns);
  put(j, "steps", e.steps);
  put(j, "llmMs", e.llm_ms);
  put(j, "toolMs", e.tool_ms);
  put(j, "waitUserMs", e.wait_user_ms);
  put(j, "waitApprovalMs", e.wait_approval_ms);
  put(j, "ttftMsAvg", e.ttft_ms_avg);
  put(j, "decodeTokPerSec", e.decode_tok_per_sec);
  put(j, "cacheHitPercent", e.cache_hit_percent);
  put(j, "inputTokens", e.input_tokens);
  put(j, "outputTokens", e.output_tokens);
}

template <class J>
void members(J& j, const ArtifactEvent& e) {
  put(j, "artifactId", e.artifact_id);
  put(j, "kind", e.kind);
  put(j, "title", e.title);
  put(j, "path", e.path);
  put(j, "logicalPath", e.logical_path);
  put(j, "createdAt", e.created_at);
  put(j, "deliveryTier", e.delivery_tier);
  put(j, "presentationKind", e.presentation_kind);
  put(j, "visible", e.visible);
  put(j, "tierProvisional", e.tier_provisional);
}

template <class J>
void members(J& j, const ArtifactDeliveredEvent& e) {
  put(j, "path", e.path);
  put(j, "artifactId", e.artifact_id);
  put(j, "logicalPath", e.logical_path);
  put(j, "revision", e.revision);
  put(j, "contentSha256", e.content_sha256);
  put(j, "kind", e.kind);
  put(j, "sizeBytes", e.size_bytes);
  put(j, "deliveryTier", e.delivery_tier);
}

template <class J>
void members(J& j, const SessionRenamedEvent& e) {
  put(j, "sessionId", e.session_id);
  put(j, "title", e.title);
}

template <class J>
void members(J& j, const DelegateStartedEvent& e) {
  put(j, "subRunId", e.sub_run_id);
  put(j, "task", e.task);
  put(j, "displayName", e.display_name);
  put(j, "agentType", e.agent_type);
  put(j, "depth", e.depth);
  put(j, "parentRunId", e.parent_run_id);
  put(j, "rootRunId", e.root_run_id);
  put(j, "boundTaskId", e.bound_task_id);
  put(j, "workDir", e.work_dir);
}

template <class J>
void members(J& j, const DelegateFinishedEvent& e) {
  put(j, "subRunId", e.sub_run_id);
  put(j, "summaryPreview", e.summary_preview);
  put(j, "status", e.status);
  put(j, "error", e.error);
  put(j, "durationMs", e.duration_ms);
  put(j, "agentType", e.agent_type);
  put(j, "depth", e.depth);
  put(j, "boundTaskId", e.bound_task_id);
}

void snapshot_member(Json& j, const ContextUsageSnapshot& snapshot) {
  j["snapshot"] = sorted(repos::serialize_context_usage_snapshot(snapshot));
}

// Members written one after the other, the caller keeping them in name order.
class InOrderText {
 public:
  explicit InOrderText(std::string& out) : out_(out) { out_ += '{'; }
  void name(std::string_view member) {
    out_ += first_ ? "\"" : ",\"";
    first_ = false;
    out_ += member;
    out_ += "\":";
  }
  void text(std::string_view member, std::string_view value) {
    name(member);
    run_event_text_detail::append_text(out_, value);
  }
  template <std::integral Integer>
  void integer(std::string_view member, Integer value) {
    name(member);
    SortedObjectText::append_integer(out_, value);
  }
  void number(std::string_view member, double value) {
    name(member);
    SortedObjectText::append_double(out_, value);
  }
  void flag(std::string_view member, bool value) {
    name(member);
    out_ += value ? "true" : "false";
  }
  void close() { out_ += '}'; }

 private:
  std::string& out_;
  bool first_ = true;
};

// The snapshot goes out with every request, twice: written straight to text,
// the members of the store record's form put down by hand in name order.
void append_category(std::string& out, const repos::ContextCategory& category) {
  InOrderText c(out);
  if (!category.breakdown.empty()) {
    c.name("breakdown");
    out += '[';
    for (std::size_t i = 0; i < category.breakdown.size(); ++i) {
      if (i != 0) out += ',';
      InOrderText e(out);
      e.text("id", category.breakdown[i].id);
      e.integer("rawEstimatedTokens", category.breakdown[i].raw_estimated_tokens);
      e.close();
    }
    out += ']';
  }
  if (category.detail) c.text("detail", *category.detail);
  c.text("id", category.id);
  c.text("label", category.label);
  c.text("labelKey", category.label_key);
  c.integer("rawEstimatedTokens", category.raw_estimated_tokens);
  c.integer("tokens", category.tokens);
  c.close();
}

void snapshot_member(SortedObjectText& j, const ContextUsageSnapshot& snapshot) {
  EncodedValue value;
  std::string& out = value.text;
  out.reserve(512 + 160 * snapshot.categories.size());
  InOrderText s(out);
  if (snapshot.calibration_residual_tokens) s.integer("calibrationResidualTokens", *snapshot.calibration_residual_tokens);
  s.name("categories");
  out += '[';
  for (std::size_t i = 0; i < snapshot.categories.size(); ++i) {
    if (i != 0) out += ',';
    append_category(out, snapshot.categories[i]);
  }
  out += ']';
  s.flag("estimated", snapshot.estimated);
  s.integer("freeTokens", snapshot.free_tokens);
  s.number("hardThresholdPercent", snapshot.hard_threshold_percent);
  s.text("inputSource", snapshot.input_source);
  s.integer("measurementVersion", snapshot.measurement_version);
  s.text("projectionVersion", snapshot.projection_version);
  s.integer("rawEstimatedTokens", snapshot.raw_estimated_tokens);
  if (snapshot.request_fingerprint) s.text("requestFingerprint", *snapshot.request_fingerprint);
  if (snapshot.request_generation) s.integer("requestGeneration", *snapshot.request_generation);
  s.text("scope", snapshot.scope);
  s.number("softThresholdPercent", snapshot.soft_threshold_percent);
  s.integer("totalTokens", snapshot.total_tokens);
  s.number("usagePercent", snapshot.usage_percent);
  s.integer("usedTokens", snapshot.used_tokens);
  s.text("windowSource", snapshot.window_source);
  s.integer("workBudgetTokens", snapshot.work_budget_tokens);
  s.number("workUsagePercent", snapshot.work_usage_percent);
  s.close();
  j["snapshot"] = value;
}

template <class J>
void members(J& j, const ContextUsageEvent& e) {
  put(j, "sessionId", e.session_id);
  snapshot_member(j, e.snapshot);
}

template <class J>
void members(J& j, const ContextCompactEvent& e) {
  put(j, "sessionId", e.session_id);
  put(j, "compactId", e.compact_id);
  put(j, "status", e.status);
  put(j, "kind", e.kind);
  put(j, "tokensBefore", e.tokens_before);
  put(j, "tokensAfter", e.tokens_after);
  put(j, "tokensSaved", e.tokens_saved);
  put(j, "messagesCompacted", e.messages_compacted);
  put(j, "reductionBps", e.reduction_bps);
  put(j, "referenceGainPassed", e.reference_gain_passed);
}

template <class J>
void members(J& j, const PlanPresentedEvent& e) {
  put(j, "sessionId", e.session_id);
  put(j, "summary", e.summary);
  j["steps"] = presented_steps_json(e.steps);
}

template <class J>
void members(J& j, const RetryingEvent& e) {
  put(j, "attempt", e.attempt);
  put(j, "maxAttempts", e.max_attempts);
  put(j, "reason", e.reason);
  put(j, "provider", e.provider);
  put(j, "kind", e.kind);
  put(j, "errorCode", e.error_code);
  put(j, "detail", e.detail);
}

template <class J>
void members(J& j, const ProviderSwitchEvent& e) {
  put(j, "fromProvider", e.from_provider);
  put(j, "fromProviderId", e.from_provider_id);
  put(j, "fromModel", e.from_model);
  put(j, "toProvider", e.to_provider);
  put(j, "toProviderId", e.to_provider_id);
  put(j, "toModel", e.to_model);
  put(j, "reason", e.reason);
}

template <class J>
void members(J& j, const ErrorEvent& e) {
  put(j, "code", e.code);
  put(j, "message", e.message);
  put(j, "retryable", e.retryable);
  put(j, "kind", e.kind);
  put(j, "detail", e.detail);
  if (e.quota_recovery) j["quotaRecovery"] = quota_recovery_json(*e.quota_recovery);
  if (e.quota_failure) j["quotaFailure"] = quota_failure_json(*e.quota_failure);
}

template <class J>
void members(J& j, const DoneEvent& e) {
  put(j, "stopPredicate", e.stop_predicate);
  put(j, "gatesUsed", e.gates_used);
  put(j, "livingLoop", e.living_loop);
  put(j, "unattended", e.unattended);
  put(j, "sessionIdle", e.session_idle);
  put(j, "taskComplete", e.task_complete);
  put(j, "finalMessageId", e.final_message_id);
  put(j, "content", e.content);
  if (e.delivery) j["delivery"] = delivery_json(*e.delivery);
  put(j, "cancelReason", e.cancel_reason);
}

template <class J>
void members(J& j, const RunQueueUpdateEvent& e) {
  put(j, "sessionId", e.session_id);
  put(j, "reason", e.reason);
  j["items"] = sorted(repos::serialize_run_input_items(e.items));
}

template <class J>
void members(J& j, const UserMessageInjectedEvent& e) {
  put(j, "sessionId", e.session_id);
  put(j, "messageId", e.message_id);
  put(j, "content", e.content);
  put(j, "source", e.source);
}

}  // namespace run_event_json_detail

const std::string& RunEvent::run_id() const noexcept {
  return std::visit([](const auto& e) -> const std::string& { return e.run_id; }, data);
}

std::string_view run_event_kind_name(RunEventKind kind) noexcept { return repos::word_of(kind); }

std::expected<nlohmann::json, RunEventSerializeError> serialize_run_event(const RunEvent& event) {
  namespace d = run_event_json_detail;
  try {
    nlohmann::json j = nlohmann::json::object();
    j["type"] = std::string(run_event_kind_name(event.kind()));
    std::visit(
        [&j](const auto& e) {
          j["runId"] = e.run_id;
          d::members(j, e);
        },
        event.data);
    run_event_text_detail::repair_text(j);
    return j;
  } catch (const std::exception& error) {
    return std::unexpected(RunEventSerializeError{error.what()});
  }
}

std::expected<std::string, RunEventSerializeError> serialize_run_event_text(const RunEvent& event) {
  namespace d = run_event_json_detail;
  try {
    run_event_text_detail::SortedObjectText j;
    j["type"] = run_event_kind_name(event.kind());
    std::visit(
        [&j](const auto& e) {
          j["runId"] = e.run_id;
          d::members(j, e);
        },
        event.data);
    std::string text;
    j.append_to(text);
    return text;
  } catch (const std::exception& error) {
    return std::unexpected(RunEventSerializeError{error.what()});
  }
}

RunEvent clone_run_event(const RunEvent& event) { return event; }

}  // namespace hadrel::agent_runtime
