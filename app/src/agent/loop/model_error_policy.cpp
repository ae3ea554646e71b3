#include <hadrel_lib/agent/loop/model_error_policy.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include <hadrel_agent_core/context/context_usage.hpp>
#include <hadrel_agent_core/context/runtime_observation.hpp>
#include <hadrel_agent_core/policy/sentence_loop.hpp>
#include <hadrel_agent_core/telemetry/llm_generation.hpp>
#include <hadrel_agent_core/tools_policy/tool_call_markup.hpp>
#include <hadrel_lib/agent/loop/sample_failure.hpp>
#include <hadrel_lib/agent/loop/step_operations.hpp>
#include <hadrel_lib/agent/run/run_store.hpp>
#include <hadrel_lib/agent/run/run_telemetry.hpp>
#include <hadrel_repos/llm_usage_repo.hpp>
#include <hadrel_util/log.hpp>
#include <hadrel_util/text.hpp>

// g++ 12 inlines the coroutine frame's class-specific operator new (which
// takes its memory from aligned_alloc) into some ramps and then reports the
// matching class-specific operator delete as a mismatch; the pair is correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace hadrel::app::agent_loop {
namespace model_error_policy_detail {

constexpr std::uint32_t kEditionRetryAttempts = 8;
constexpr std::uint64_t kEditionRetryMs = 600000;
constexpr double kOverflowFactorStep = 1.6;
constexpr double kMinEstimateFactor = 0.5;
constexpr double kMaxEstimateFactor = 3.0;

bool is_transient_kind(std::string_view kind) {
  static constexpr std::array<std::string_view, 7> kTransient = {
      "network", "unknown", "overload", "rate_limit", "idle_timeout", "model_unavailable", "tool_arguments_incomplete"};
  return std::find(kTransient.begin(), kTransient.end(), kind) != kTransient.end();
}

template <class T>
T saturating_add(T a, T b) {
  return a > std::numeric_limits<T>::max() - b ? std::numeric_limits<T>::max() : a + b;
}

std::uint64_t ms_since(std::chrono::steady_clock::time_point start) {
  const auto elapsed = std::chrono::steady_clock::now() - start;
  if (elapsed.count() <= 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

std::string system_prompt_of(const SampledRequest& request) {
  if (!request.messages || request.messages->empty()) return {};
  const llm::LlmMessage& first = request.messages->front();
  return first.role == "system" ? first.content.value_or("") : std::string();
}

// A failed generation of the run's main call; observability only.
void record_failed_generation(const LoopState& state, const SampledRequest& request, std::string error_text,
                              nlohmann::ordered_json metadata, std::uint64_t latency_ms) {
  agent_core::LlmGenerationRecord record;
  record.name = "main";
  record.run_id = state.run_id();
  record.session_id = state.session_id();
  record.provider_id = request.selection.provider_id;
  record.model_id = request.selection.model_id;
  if (request.messages) record.input = agent_run::build_generation_input(*request.messages).messages;
  record.prompt = system_prompt_of(request);
  record.error = std::move(error_text);
  record.status = "error";
  record.latency_ms = latency_ms;
  record.metadata = std::move(metadata);
  agent_core::record_llm_generation(std::move(record));
}

nlohmann::ordered_json terminal_metadata(const llm::LlmCallError& error) {
  nlohmann::ordered_json m = nlohmann::ordered_json::object();
  m["phase"] = "llm_terminal_failure";
  m["errorKind"] = error.kind;
  m["errorCode"] = std::string(llm::llm_error_code_for_kind(error.kind));
  m["retryable"] = error.retryable;
  m["detail"] = error.detail ? nlohmann::ordered_json(*error.detail) : nlohmann::ordered_json(nullptr);
  m["terminal"] = true;
  return m;
}

SampleOutcome cancelled() { return SampleEnded{LoopFailure::cancelled()}; }

struct UsageRowJob {
  std::string session_id;
  std::string run_id;
  std::string provider_id;
  std::string model_id;
  llm::LlmUsage usage;
  std::uint64_t duration_ms = 0;

  std::optional<std::string> operator()(db::DbConnection& conn) const {
    const auto count = [](std::optional<std::uint64_t> value) {
      return static_cast<std::int64_t>(std::min<std::uint64_t>(value.value_or(0), std::numeric_limits<std::int64_t>::max()));
    };
    repos::LlmUsageCallInput input;
    input.duration_ms = count(duration_ms);
    if (usage.cache_read_tokens) input.cache_read_tokens = count(usage.cache_read_tokens);
    if (usage.cache_creation_tokens) input.cache_write_tokens = count(usage.cache_creation_tokens);
    input.model = model_id;
    input.session_id = session_id;
    input.run_id = run_id;
    input.source = "work";
    input.purpose = "answer";
    std::optional<std::int64_t> total;
    if (usage.total_tokens) total = count(usage.total_tokens);
    auto recorded = repos::record_llm_usage_call(conn, count(usage.input_tokens), count(usage.output_tokens), total, input);
    if (!recorded) return recorded.error().text();
    return std::nullopt;
  }
};

// The usage row and then, for a step whose tool calls are about to run, its
// assistant message: one hand-over to the store, each in its own write as before.
struct UsageAndMessageJob {
  UsageRowJob usage;
  std::optional<repos::MessageRecord> message;

  std::pair<std::optional<std::string>, std::optional<db::DbResult<std::string>>> operator()(db::DbConnection& conn) {
    std::pair<std::optional<std::string>, std::optional<db::DbResult<std::string>>> done{usage(conn), std::nullopt};
    if (message) done.second = append_message_now(conn, std::move(*message));
    return done;
  }
};

// Saturating character count of a text, as Unicode scalar values.
std::size_t char_count(std::string_view text) { return util::code_points(text).size(); }

void cut_repetition(LoopState& state, StepCompletion& completion) {
  auto loop = agent_core::detect_repeated_sentence_loop(completion.text);
  if (!loop) return;
  const std::size_t before = char_count(completion.text);
  const std::size_t kept = char_count(loop->kept_text);
  completion.text = loop->kept_text;
  completion.raw_text = loop->kept_text;
  state.notes().push_back(agent_core::repeated_sentence_notice(*loop));
  util::logger("tolvane::agent")
      ->warn("text_degeneration run_id={} repeats={} kept_chars={} dropped_chars={}", state.run_id(), loop->count, kept,
             before > kept ? before - kept : 0);
}

void report_generation(const LoopState& state, const StepCompletion& completion, const SampledRequest& request,
                       std::uint64_t latency_ms) {
  // The report copies the prompt and measures the whole request: not worth doing when nobody receives it.
  if (!agent_core::llm_generation_sink_installed()) return;
  agent_run::MainGenerationReport report;
  report.run_id = state.run_id();
  report.session_id = state.session_id();
  report.selection = request.selection;
  report.completion.text = completion.text;
  report.completion.tool_calls = completion.tool_calls;
  report.completion.finish_reason = completion.finish_reason;
  report.completion.usage = completion.usage;
  report.prompt = system_prompt_of(request);
  if (request.messages) report.input = agent_run::recent_dialogue_excerpt(*request.messages);
  report.latency_ms = latency_ms;
  nlohmann::ordered_json& m = report.metadata;
  std::size_t dynamic_chars = 0;
  for (const auto& note : state.task->system_notes) dynamic_chars += char_count(note);
  m["dynamicBlockChars"] = dynamic_chars;
  m["httpAttempts"] = nlohmann::ordered_json::array();
  m["requestMessageCount"] = request.messages ? request.messages->size() : 0;
  if (request.messages && request.tools) {
    const auto windows = agent_run::resolve_context_windows(state.model_call.windows, request.selection,
                                                            state.model_call.services.windows);
    const auto budget = agent_run::compute_context_budget(windows, *request.messages,
                                                          *request.tools, std::nullopt,
                                                          state.model_call.input_estimate_factor,
                                                          state.model_call.token_memo.get());
    m["contextBudget"] = agent_run::context_window_json(budget, completion.usage.input_tokens);
  }
  agent_run::report_main_generation(std::move(report));
}

// Called with the count already raised.
std::string correction_note(std::uint32_t count) {
  return fmt::format(
      "[系统] 上一轮返回了文本形式的工具调用，未按 Responses 标准 function_call 返回，因此没有执行。请立即使用接口原生 "
      "function_call 重试，不要输出 <tool_call>、<invoke>、DSML 或其他文本工具标签（纠偏 {}/{}）。",
      count, kMaxTextToolCorrections);
}

}  // namespace model_error_policy_detail

ModelErrorAction decide_model_error_action(const ModelErrorFacts& facts, std::string_view kind) {
  namespace d = model_error_policy_detail;
  std::optional<ModelErrorAction> action;
  if (!facts.intl_edition) {
    if (kind == "idle_timeout") action = ModelErrorAction::terminal;
    const bool spent = facts.retry_attempts >= d::kEditionRetryAttempts || facts.retry_ms >= d::kEditionRetryMs;
    if (!facts.cancelled && spent && d::is_transient_kind(kind)) action = ModelErrorAction::terminal;
  }
  if (!action) {
    if (kind == "idle_timeout") {
      action = ModelErrorAction::idle_recovery;
    } else if (kind == "quota_exceeded") {
      action = ModelErrorAction::quota_exceeded;
    } else if (kind == "context_overflow") {
      action = ModelErrorAction::overflow_retry;
    } else {
      action = ModelErrorAction::terminal;
    }
  }
  if (facts.cancelled) return ModelErrorAction::cancelled;
  switch (*action) {
    case ModelErrorAction::quota_exceeded:
      return facts.fallback_used ? ModelErrorAction::terminal : *action;
    case ModelErrorAction::overflow_retry:
      return facts.overflow_retries >= kMaxOverflowRetries ? ModelErrorAction::terminal : *action;
    case ModelErrorAction::idle_recovery:
      return facts.tool_calls >= 1 && !facts.idle_recovery_used ? *action : ModelErrorAction::terminal;
    default:
      return *action;
  }
}

void prepare_overflow_retry(LoopState& state) {
  namespace d = model_error_policy_detail;
  state.sample.force_compaction = true;
  state.sample.overflow_retries = d::saturating_add<std::uint32_t>(state.sample.overflow_retries, 1);
  state.model_call.input_estimate_factor =
      std::clamp(state.model_call.input_estimate_factor * d::kOverflowFactorStep, d::kMinEstimateFactor, d::kMaxEstimateFactor);
  state.context_compacted = true;
  state.notes().emplace_back(kOverflowRetryNote);
}

boost::asio::awaitable<SampleOutcome> model_error_outcome(LoopState& state, const llm::LlmCallError& error,
                                                          const SampledRequest& request) {
  namespace d = model_error_policy_detail;
  agent_run::RegularTaskState& task = *state.task;
  // A provider session the desktop shell cancelled on its side ends with the text stored with it.
  if (const auto* overlay = overlay_cancelled_for_model(state.model_call.overlay, request.selection)) {
    co_return SampleEnded{LoopFailure::plain(overlay->cancel_text.value_or(error.message))};
  }
  {
    auto firing = fire_lifecycle_point(state, LifecyclePoint::request_error);
    co_await std::move(firing);
  }
  if (task.cancel.is_cancelled()) co_return d::cancelled();

  ModelErrorFacts facts;
  facts.intl_edition = state.model_call.intl_edition;
  facts.cancelled = task.cancel.is_cancelled();
  if (state.model_call.budget) {
    facts.retry_attempts = state.model_call.budget->consecutive_failed_attempts;
    facts.retry_ms = state.model_call.budget->failed_attempt_ms;
  }
  facts.fallback_used = state.sample.fallback_used;
  facts.overflow_retries = state.sample.overflow_retries;
  facts.tool_calls = task.counters.total_tool_calls;
  facts.idle_recovery_used = state.sample.idle_recovery_used;
  const ModelErrorAction action = decide_model_error_action(facts, error.kind);
  const std::uint64_t latency = d::ms_since(state.sample.request_started);

  switch (action) {
    case ModelErrorAction::overflow_retry: {
      nlohmann::ordered_json metadata = nlohmann::ordered_json::object();
      metadata["overflowRetry"] = state.sample.overflow_retries;
      d::record_failed_generation(state, request, "context_overflow: " + error.message, std::move(metadata), latency);
      prepare_overflow_retry(state);
      state.sample.model_calls = d::saturating_add<std::uint32_t>(state.sample.model_calls, 1);
      co_return SampleAgain{};
    }
    case ModelErrorAction::cancelled:
      co_return d::cancelled();
    default:
      break;
  }
  d::record_failed_generation(state, request, error.message, d::terminal_metadata(error), latency);
  if (action == ModelErrorAction::idle_recovery) {
    state.sample.idle_recovery_used = true;
    state.context_compacted = true;
    state.notes().emplace_back(kIdleTimeoutNote);
    co_return SampleAgain{};
  }
  if (task.cancel.is_cancelled()) co_return d::cancelled();
  const auto now = agent_core::BudgetClock::now();
  state.sample.budget_snapshot->store(agent_core::evaluate_budget(
      task.budget_limits, task.budget_tracker.turns, task.budget_tracker.tool_calls,
      agent_core::budget_active_duration(task.budget_tracker, now), now - task.budget_tracker.run_start));
  LoopFailure failure = LoopFailure::coded(std::string(llm::llm_error_code_for_kind(error.kind)),
                                           std::string(kModelCallFailed) + error.message);
  failure.error_kind = error.kind;
  failure.detail = error.detail;
  failure.retryable = error.retryable;
  co_return SampleEnded{std::move(failure)};
}

boost::asio::awaitable<std::optional<SampleOutcome>> check_completion(LoopState& state, StepCompletion& completion,
                                                                      const SampledRequest& request) {
  namespace d = model_error_policy_detail;
  agent_run::RegularTaskState& task = *state.task;
  // Accounting.
  const std::uint64_t latency = d::ms_since(state.sample.request_started);
  state.current_model_id = request.selection.model_id;
  state.sample.model_calls = d::saturating_add<std::uint32_t>(state.sample.model_calls, 1);
  state.sample.total_model_ms = d::saturating_add<std::uint64_t>(state.sample.total_model_ms, latency);

  d::cut_repetition(state, completion);
  d::report_generation(state, completion, request, latency);

  state.stored_step_message.reset();
  if (task.store) {
    d::UsageAndMessageJob job{{task.run.session_id, task.run.run_id, request.selection.provider_id,
                               request.selection.model_id, completion.usage, latency},
                              std::nullopt};
    // A step with tool calls goes on to store its message with nothing awaited
    // in between (the checks below only look at steps without tool calls).
    if (!completion.tool_calls.empty() && !task.run.run_id.empty() && !task.run.session_id.empty()) {
      job.message = assistant_message_record(task.run.run_id, task.run.session_id, completion);
    }
    auto recording = agent_run::run_store_job(task.store, std::move(job));
    auto done = co_await std::move(recording);
    if (done.first) util::logger("tolvane::usage")->warn("record llm usage failed: {}", *done.first);
    state.stored_step_message = std::move(done.second);
  }

  // The usage after the call, corrected by the provider's input count.
  if (task.events) {
    repos::ContextUsageSnapshot after = request.usage;
    if (completion.usage.input_tokens) {
      agent_core::calibrate_context_usage(after, after.request_generation, after.request_fingerprint,
                                          *completion.usage.input_tokens);
    }
    agent_core::report_context_usage(*task.events, task.run.run_id, task.run.session_id, std::move(after));
  }

  if (completion.tool_calls.empty() && agent_core::contains_tool_call_markup(completion.raw_text)) {
    if (state.sample.text_tool_corrections >= kMaxTextToolCorrections) {
      co_return SampleEnded{LoopFailure::plain(std::string(kTextToolCallsFailure))};
    }
    ++state.sample.text_tool_corrections;
    agent_core::RuntimeObservation observation;
    observation.first_id = task.run.run_id;
    observation.second_id = task.run.session_id;
    observation.kind = "correction";
    observation.payload = {{"count", state.sample.text_tool_corrections}, {"limit", kMaxTextToolCorrections}};
    agent_core::dispatch_runtime_observation(std::move(observation));
    state.notes().push_back(d::correction_note(state.sample.text_tool_corrections));
    co_return SampleAgain{};
  }
  co_return std::nullopt;
}

}  // namespace hadrel::app::agent_loop

#pragma GCC diagnostic pop
