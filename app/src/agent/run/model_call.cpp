#include <hadrel_lib/agent/run/model_call.hpp>

#include <algorithm>
#include <limits>
#include <memory>
#include <mutex>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <hadrel_agent_core/context/internal_context.hpp>
#include <hadrel_agent_core/telemetry/llm_generation.hpp>
#include <hadrel_agent_runtime/run_event.hpp>
#include <hadrel_agent_runtime/run_event_sink.hpp>
#include <hadrel_channels/log_redaction.hpp>
#include <hadrel_lib/agent/run/final_answer.hpp>
#include <hadrel_lib/agent/run/obs_journal.hpp>
#include <hadrel_lib/agent/run/run_telemetry.hpp>
#include <hadrel_llm/attempt_usage.hpp>
#include <hadrel_llm/gateway.hpp>
#include <hadrel_types/model_identity.hpp>
#include <hadrel_util/ids.hpp>
#include <hadrel_util/log.hpp>
#include <hadrel_util/text.hpp>

namespace hadrel::app::agent_run {

namespace model_call_detail {

using agent_core::ModelCallResult;
using agent_core::ModelSelection;
using nlohmann::ordered_json;

constexpr std::string_view kContentServiceAutoModel = "brantle-auto";
constexpr std::string_view kRecoveryPolicy = "bounded_model_failover_v1";

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

llm::LlmCallError classified(std::optional<std::uint16_t> status, std::string_view text) {
  return agent_core::classified_call_error(status, text);
}

std::uint64_t elapsed_ms(SteadyTime start, SteadyTime end) {
  if (end <= start) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count());
}

bool is_chat_model(std::string_view model) {
  if (util::ascii_lower(util::trim_unicode(model)) == kContentServiceAutoModel) return false;
  types::ModelIdentityInput input;
  input.id = std::string(model);
  return types::classify_model_identity(input).kind == "text";
}

// Ends the model call's transfer as soon as the overlay is cancelled.
boost::asio::awaitable<void> cancel_call_on_overlay(util::CancellationToken overlay, util::CancellationToken call) {
  co_await overlay.cancelled();
  call.cancel();
}

boost::asio::awaitable<void> default_backoff_sleep(std::chrono::milliseconds delay, util::CancellationToken cancel) {
  using namespace boost::asio::experimental::awaitable_operators;
  if (cancel.is_cancelled()) co_return;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, delay);
  auto expiry = timer.async_wait(boost::asio::use_awaitable);
  auto cancelled = cancel.cancelled();
  auto race = std::move(expiry) || std::move(cancelled);
  co_await std::move(race);
}

// The call raced against the overlay's cancellation.
struct OverlayRace {
  boost::asio::awaitable<ModelCallResult> call;
  util::CancellationToken overlay;
  util::CancellationToken call_token;
  bool* fired = nullptr;
};

boost::asio::awaitable<ModelCallResult> race_overlay(OverlayRace race) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto watch = cancel_call_on_overlay(race.overlay, race.call_token);
  auto both = std::move(race.call) || std::move(watch);
  auto raced = co_await std::move(both);
  if (raced.index() == 0) co_return std::get<0>(std::move(raced));
  *race.fired = true;
  co_return std::unexpected(classified(std::nullopt, "aborted"));
}

// Every flush interval while the call streams, the text the handler holds goes
// out. A plain timer callback rather than a coroutine raced against the call:
// the race cost two spawned operations and a thrown cancellation per call.
class HeldTextTicker : public std::enable_shared_from_this<HeldTextTicker> {
 public:
  HeldTextTicker(const boost::asio::any_io_executor& executor, StreamItemHandler& handler)
      : timer_(executor), handler_(handler) {}

  void start() {
    std::lock_guard lock(mutex_);
    arm_locked();
  }

  // No flush runs once this returns; one running now finishes first.
  void stop() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    timer_.cancel();
  }

 private:
  void arm_locked() {
    timer_.expires_after(kStreamFlushInterval);
    timer_.async_wait([self = shared_from_this()](const boost::system::error_code& error) {
      if (error) return;
      std::lock_guard lock(self->mutex_);
      if (self->stopped_) return;
      self->handler_.flush_held();
      self->arm_locked();
    });
  }

  std::mutex mutex_;  // the timer and the flushes; held by stop() until a running flush ends
  boost::asio::steady_timer timer_;
  StreamItemHandler& handler_;
  bool stopped_ = false;
};

// The call with the held-text flushes beside it; they end with the call.
boost::asio::awaitable<ModelCallResult> with_held_text_flushes(boost::asio::awaitable<ModelCallResult> call,
                                                                StreamItemHandler& handler) {
  auto executor = co_await boost::asio::this_coro::executor;
  const auto ticker = std::make_shared<HeldTextTicker>(executor, handler);
  ticker->start();
  // Stopped however the call ends, before the caller goes on with the handler.
  const std::unique_ptr<HeldTextTicker, void (*)(HeldTextTicker*)> stop(ticker.get(),
                                                                          [](HeldTextTicker* t) { t->stop(); });
  co_return co_await std::move(call);
}

// The model call of one attempt; with a host vision overlay, raced against its cancellation.
boost::asio::awaitable<ModelCallResult> call_model(ModelCallContext& context,
                                                   agent_core::ModelCompletionRequest request,
                                                   StreamItemHandler& handler, bool& overlay_fired) {
  const util::CancellationToken call_token = request.cancel;
  auto call = with_held_text_flushes(context.services.client->complete(std::move(request), handler.as_event_sink()),
                                     handler);
  if (!context.overlay) return call;
  return race_overlay(OverlayRace{std::move(call), context.overlay->cancel, call_token, &overlay_fired});
}

// Whether the same candidate gets another attempt, in the rule order of the call.
bool decide_retry(const llm::LlmCallError& error, std::uint32_t index, bool intl, bool exhausted,
                  bool recovery_available) {
  namespace k = llm::llm_error_kind;
  if (error.kind == k::tool_arguments_incomplete && index > 0 && recovery_available) return false;
  if (error.kind == k::idle_timeout && !intl) return false;
  if (exhausted) return false;
  if (error.kind == k::auth) return index == 0;
  if (!error.retryable) return false;
  if (error.kind == k::provider_key_missing || error.kind == k::provider_auth) return false;
  return index + 1 < kMaxAttempts;
}

// The per-call state: the candidate list, the attempt counters, the current
// attempt's stream buffers and the outcome. Kept on the heap by the coroutine
// below, which only does the waiting (g++ 12 warns falsely about coroutine
// frames that hold JSON-carrying values such as selections and errors).
class FailoverCall {
 public:
  FailoverCall(ModelCallContext& context, const ModelCallRequest& request,
               std::vector<ModelSelection>& candidates)
      : context_(context), request_(request), candidates_(candidates), sink_(*context.sink),
        identity_{context.run_id, context.session_id} {
    if (!context_.budget) context_.budget = std::make_shared<RecoveryBudget>();
    list_ = candidates;
    group_ = util::generate_nanoid(util::kNanoidAlphabet, 21);
    if (list_.empty()) {
      finish(classified(404, "当前模型暂时不可用，请换一个模型后再试"));
      return;
    }
    initial_model_ = list_.front().model_id;
    if (!context_.services.client) {
      finish(classified(std::nullopt, "the run has no model client"));
      return;
    }
    if (overlay_cancelled()) finish(overlay_error());
  }

  bool finished() const { return outcome_.has_value(); }
  ModelCallResult take_outcome() { return std::move(*outcome_); }
  std::chrono::milliseconds backoff() const { return std::chrono::milliseconds(backoff_ms_); }

  // Start of a candidate: model resolution, window checks, request and pre-flight.
  void begin_candidate() {
    list_[index_] = resolve_content_service_model(std::move(list_[index_]));
    const ModelSelection& route = list_[index_];
    if (util::trim_unicode(route.model_id).empty()) {
      finish(classified(404, "当前模型暂时不可用，请换一个模型后再试"));
      return;
    }
    const ContextWindows windows = resolve_context_windows(context_.windows, route, context_.services.windows);
    const bool run_route = route.provider_id == context_.windows.current_provider_id &&
                           route.model_id == context_.windows.current_model_id;
    if (windows.effective == 0 && llm::is_velmora_provider_id(route.provider_id) && !run_route) {
      finish(classified(404, "恢复目标模型的上下文窗口不可用，本次未提交请求"));
      return;
    }
    prepared_ = prepare_request();
    prepared_ready_ = true;
    budget_ = compute_context_budget(windows, prepared_.messages, prepared_.tools, prepared_.options,
                                     context_.input_estimate_factor, context_.token_memo.get());
    if (budget_.effective_window != 0 &&
        saturating_add(budget_.adjusted_input_estimate, budget_.reserved_output) > budget_.effective_window) {
      finish(classified(413, fmt::format("local context preflight: estimated input {}, reserved output {}, model "
                                         "window {}; no request sent",
                                         budget_.adjusted_input_estimate, budget_.reserved_output,
                                         budget_.effective_window)));
      return;
    }
    attempt_index_ = 0;
    last_failure_.reset();
  }

  // Before each attempt; false when the call ends here.
  bool begin_attempt() {
    if (overlay_cancelled()) {
      finish(overlay_error());
      return false;
    }
    if (sequence_ < std::numeric_limits<std::uint32_t>::max()) ++sequence_;
    return true;
  }

  // The provider headers are known: the attempt's request, with fresh stream
  // buffers; false when the headers failed (which ends the call).
  bool start_stream(agent_core::SideCallHeaders headers) {
    if (!headers) {
      finish(std::move(headers.error()));
      return false;
    }
    buffers_ = StreamBuffers::fresh(context_.timing.now());
    handler_.emplace(sink_, context_.run_id, buffers_, context_.preview, context_.timing.now);
    sink_.emit(agent_runtime::RunPhaseEvent{context_.run_id, "waiting_model", std::nullopt, std::nullopt});
    // The first attempt takes the candidate's request itself; a retry builds it
    // again rather than every attempt paying for a copy of the whole history.
    attempt_ = prepared_ready_ ? std::move(prepared_) : prepare_request();
    prepared_ready_ = false;
    attempt_.headers = std::move(*headers);
    attempt_.cancel = context_.cancel.child_token();
    started_ = context_.timing.now();
    overlay_fired_ = false;
    return true;
  }

  // Awaits the provider headers; false when the call ends (the headers failed).
  boost::asio::awaitable<bool> fetch_headers() {
    auto prepare = agent_core::prepare_side_call_headers(list_[index_], context_.services.side_call);
    co_return start_stream(co_await std::move(prepare));
  }

  // Awaits the attempt's model call; true when the same candidate is tried again after a back-off.
  boost::asio::awaitable<bool> run_stream() {
    auto stream = call_model(context_, std::move(attempt_), *handler_, overlay_fired_);
    co_return end_stream(co_await std::move(stream));
  }

  // The attempt's result; true when the call should sleep and try the same candidate again.
  bool end_stream(ModelCallResult result) {
    if (overlay_fired_) {
      close_previews(std::string(kDraftDiscardedNote));
      finish(std::move(result));
      return false;
    }
    if (result) {
      succeed(std::move(*result));
      return false;
    }
    close_previews(std::string(kDraftDiscardedNote));
    // A cancelled run ends the call here, as its task would be dropped.
    if (context_.cancel.is_cancelled()) {
      finish(std::move(result));
      return false;
    }
    return fail(std::move(result.error()));
  }

  // After the back-off sleep; false when the run was cancelled meanwhile.
  bool after_sleep() {
    if (!context_.cancel.is_cancelled()) return true;
    finish(classified(std::nullopt, "aborted"));
    return false;
  }

  bool attempts_left() const { return attempt_index_ < kMaxAttempts; }

  // The attempts of the candidate ended without success: fail over or end the call.
  void fail_over() {
    const bool intl = context_.intl_edition;
    llm::LlmCallError last = last_failure_ ? *last_failure_ : classified(std::nullopt, "未知错误");
    const std::string code(llm::llm_error_code_for_kind(last.kind));
    const ModelSelection& failed = list_[index_];
    const std::string from_provider_id = failed.provider_id;
    const std::string from_model = failed.model_id;
    failed_pairs_.emplace_back(from_provider_id, from_model);
    if (!intl && context_.budget->exhausted()) {
      report_model_recovery(identity_, "budget_exhausted", false,
                            ordered_json{{"errorKind", last.kind},
                                         {"errorCode", code},
                                         {"attemptCount", sequence_},
                                         {"attemptGroup", group_},
                                         {"consecutiveFailedAttempts", context_.budget->consecutive_failed_attempts},
                                         {"failedAttemptMs", context_.budget->failed_attempt_ms},
                                         {"maxConsecutiveFailedAttempts", kMaxConsecutiveFailedAttempts},
                                         {"maxFailedAttemptMs", kMaxFailedAttemptMs}});
      finish(std::move(last));
      return;
    }
    bool automatic = false;
    const std::optional<std::size_t> next = choose_fallback(last, automatic);
    if (!next) {
      report_model_recovery(identity_, "exhausted", false,
                            ordered_json{{"initialModel", initial_model_},
                                         {"actualProviderId", from_provider_id},
                                         {"actualModel", from_model},
                                         {"errorKind", last.kind},
                                         {"errorCode", code},
                                         {"attemptCount", sequence_},
                                         {"attemptGroup", group_},
                                         {"modelSwitchCount", switches_}});
      finish(std::move(last));
      return;
    }
    const ModelSelection& from = list_[index_];
    const ModelSelection& to = list_[*next];
    report_model_recovery(identity_, "switching", true,
                          ordered_json{{"fromProviderId", from_provider_id},
                                       {"fromModel", from_model},
                                       {"toProviderId", to.provider_id},
                                       {"toModel", to.model_id},
                                       {"errorKind", last.kind},
                                       {"errorCode", code},
                                       {"attemptCount", sequence_},
                                       {"attemptGroup", group_},
                                       {"modelSwitchCount", switches_},
                                       {"automatic", automatic}});
    const std::string reason = intl && !automatic ? last.message : std::string(kRecoveryNotice);
    announce_provider_switch(sink_, context_.run_id, notes(), from, to, reason);
    ++switches_;
    if (automatic) ++automatic_switches_;
    index_ = *next;
  }

 private:
  static llm::LlmCallError classified(std::optional<std::uint16_t> status, std::string_view text) {
    return agent_core::classified_call_error(status, text);
  }

  void finish(ModelCallResult outcome) { outcome_ = std::move(outcome); }
  void finish(llm::LlmCallError error) { outcome_ = std::unexpected(std::move(error)); }

  bool overlay_cancelled() const { return context_.overlay && context_.overlay->cancel.is_cancelled(); }
  llm::LlmCallError overlay_error() const {
    return classified(std::nullopt, context_.overlay->cancel_text.value_or("HOST_VISION_CANCELLED"));
  }

  std::vector<std::string>& notes() { return context_.system_notes ? *context_.system_notes : scratch_notes_; }

  void close_previews(const std::optional<std::string>& note) {
    if (context_.preview) close_write_previews(*context_.preview, note);
  }

  std::vector<std::string> listed_models_of(const std::string& provider_id) const {
    std::vector<std::string> models;
    for (const auto& route : list_)
      if (route.provider_id == provider_id) models.push_back(route.model_id);
    return models;
  }

  bool provider_offers_another() const {
    if (!context_.services.alternative_route_model) return false;
    const ModelSelection& current = list_[index_];
    return context_.services.alternative_route_model(current, listed_models_of(current.provider_id)).has_value();
  }

  // The candidate's request: the shared messages and tools (copied only to trim
  // their images), the extras as sent.
  agent_core::ModelCompletionRequest prepare_request() const {
    const ModelSelection& route = list_[index_];
    agent_core::ModelCompletionRequest out;
    out.selection = route;
    out.messages = request_.messages;
    out.tools = request_.tools;
    if (!context_.intl_edition && switches_ > 0) {
      out.options =
          set_reasoning_effort(request_.extras, thinking_enabled_for_model(context_.thinking, route.model_id));
    } else {
      out.options = request_.extras;
    }
    const bool limited = agent_core::is_brantle_selection(route) || llm::is_velmora_provider_id(route.provider_id);
    if (limited && context_.services.limit_request_images) {
      context_.services.limit_request_images(route, out.messages.edit());
    }
    out.purpose = request_.purpose;
    out.trace = context_.trace;
    out.wire_memo = context_.wire_memo;
    return out;
  }

  void succeed(llm::LlmCompletion completion) {
    const std::string& run_id = context_.run_id;
    flush_reasoning_buffer(sink_, run_id, buffers_.pending_reasoning, buffers_.last_reasoning_flush,
                           context_.timing.now());
    completion.text = agent_core::strip_internal_context(completion.text);
    if (has_substantive_action(completion.tool_calls, completion.text)) {
      retract_streamed_text(sink_, run_id, buffers_.pending_text, buffers_.streamed, kResetToolCompanion);
    } else {
      merge_text_snapshot(sink_, run_id, buffers_.pending_text, buffers_.last_text_flush, context_.timing.now(),
                          buffers_.visible_text, completion.text, buffers_.streamed, buffers_.restart);
    }
    close_previews(std::nullopt);
    context_.budget->reset();
    if (!context_.intl_edition && switches_ > 0) {
      const ModelSelection& route = list_[index_];
      report_model_recovery(identity_, "recovered", true,
                            ordered_json{{"initialModel", initial_model_},
                                         {"actualProviderId", route.provider_id},
                                         {"actualModel", route.model_id},
                                         {"modelSwitchCount", switches_},
                                         {"attemptCount", sequence_},
                                         {"attemptGroup", group_}});
      adopt_recovered_route();
    }
    outcome_ = std::move(completion);
  }

  // After a recovery the run's list starts with the candidate that answered,
  // and the failed (provider, model) pairs leave the remaining model lists.
  void adopt_recovered_route() {
    std::vector<ModelSelection> remaining(list_.begin() + static_cast<std::ptrdiff_t>(index_), list_.end());
    for (auto& route : remaining) {
      std::erase_if(route.models, [&](const std::string& model) {
        return std::find(failed_pairs_.begin(), failed_pairs_.end(),
                         std::pair<std::string, std::string>{route.provider_id, model}) != failed_pairs_.end();
      });
    }
    candidates_ = std::move(remaining);
  }

  // Bookkeeping of a failed attempt; true when the same candidate is tried again.
  bool fail(llm::LlmCallError error) {
    namespace k = llm::llm_error_kind;
    const bool intl = context_.intl_edition;
    const std::uint32_t index = attempt_index_++;
    const std::uint64_t latency = elapsed_ms(started_, context_.timing.now());
    if (!intl && error.retryable && is_recoverable_kind(error.kind)) context_.budget->charge(latency);
    const bool exhausted = !intl && context_.budget->exhausted();
    const bool later_candidate = index_ + 1 < list_.size();
    const bool recovery_available =
        !intl && !context_.overlay && !exhausted &&
        (later_candidate || (error.retryable && automatic_switches_ < kMaxAutomaticSwitches &&
                             is_recoverable_kind(error.kind) && provider_offers_another()));
    const bool will_retry = decide_retry(error, index, intl, exhausted, recovery_available);
    backoff_ms_ = retry_backoff_ms(error.retry_after_ms, index, context_.timing.subsec_nanos(), context_.run_id);
    const std::string detail = channels::redact_channel_log_text(error.detail.value_or(""));
    const ModelSelection& route = list_[index_];
    util::logger("tolvane::agent")
        ->warn("llm attempt failed run_id={} provider={} model={} attempt={}/{} kind={} code={} retryable={} "
               "will_retry={} backoff_ms={} latency_ms={} message={} detail={}",
               context_.run_id, route.provider_id, route.model_id, index + 1, kMaxAttempts, error.kind,
               llm::llm_error_code_for_kind(error.kind), error.retryable, will_retry, backoff_ms_, latency,
               error.message, detail);
    report_failed_attempt(error, index, latency, will_retry, recovery_available, exhausted, detail);
    if (will_retry) {
      sink_.emit(agent_runtime::AttemptResetEvent{context_.run_id});
      const std::string reason =
          !intl && error.kind == k::tool_arguments_incomplete ? std::string(kRecoveryNotice) : error.message;
      notes().push_back(fmt::format("[系统] {} 正在重试（{}/{}）…", reason, index + 1, kMaxAttempts));
      agent_runtime::RetryingEvent retrying;
      retrying.run_id = context_.run_id;
      retrying.attempt = index + 1;
      retrying.max_attempts = kMaxAttempts;
      retrying.reason = reason;
      retrying.provider = route.provider_name;
      sink_.emit(std::move(retrying));
    } else {
      attempt_index_ = kMaxAttempts;
    }
    last_failure_ = std::move(error);
    return will_retry;
  }

  void report_failed_attempt(const llm::LlmCallError& error, std::uint32_t index, std::uint64_t latency,
                             bool will_retry, bool recovery_available, bool exhausted, const std::string& detail) {
    const ModelSelection& route = list_[index_];
    agent_core::LlmGenerationRecord record;
    record.name = "main_retry";
    record.run_id = context_.run_id;
    record.session_id = context_.session_id;
    record.provider_id = route.provider_id;
    record.model_id = route.model_id;
    record.input = build_generation_input(request_.messages).messages;
    if (error.kind == llm::llm_error_kind::tool_arguments_incomplete && context_.trace) {
      record.output = llm::llm_trace_output_tail(*context_.trace, 2000);
    }
    record.error = error.message;
    record.latency_ms = latency;
    ordered_json& m = record.metadata;
    m["phase"] = "stream_attempt";
    m["httpAttempts"] = ordered_json::parse(nlohmann::json(error.http_attempts).dump());
    m["partialOutputPublished"] = buffers_.published;
    m["attempt"] = index + 1;
    m["maxAttempts"] = kMaxAttempts;
    m["errorKind"] = error.kind;
    m["errorCode"] = std::string(llm::llm_error_code_for_kind(error.kind));
    m["retryable"] = error.retryable;
    m["willRetry"] = will_retry;
    m["backoffMs"] = backoff_ms_;
    m["detail"] = detail;
    m["providerName"] = route.provider_name;
    m["providerIndex"] = index_;
    m["requestMessageCount"] = request_.messages.size();
    m["contextBudget"] = context_window_json(budget_, std::nullopt);
    m["attemptSequence"] = sequence_;
    m["attemptGroup"] = group_;
    m["initialModel"] = initial_model_;
    m["modelSwitchCount"] = switches_;
    m["recoveryAvailable"] = recovery_available;
    m["recoveryBudgetExhausted"] = exhausted;
    m["consecutiveFailedAttempts"] = context_.budget->consecutive_failed_attempts;
    m["failedAttemptMs"] = context_.budget->failed_attempt_ms;
    m["recoveryPolicy"] = kRecoveryPolicy;
    agent_core::record_llm_generation(std::move(record));
  }

  // The candidate to fail over to: the next list entry, or another model of the
  // same provider (appended to the list, `automatic` set); none when there is none.
  std::optional<std::size_t> choose_fallback(const llm::LlmCallError& last, bool& automatic) {
    automatic = false;
    if (!last.retryable || context_.overlay) return std::nullopt;
    if (index_ + 1 < list_.size()) return index_ + 1;
    if (automatic_switches_ >= kMaxAutomaticSwitches || !is_recoverable_kind(last.kind) ||
        !context_.services.alternative_route_model) {
      return std::nullopt;
    }
    const ModelSelection& current = list_[index_];
    auto model = context_.services.alternative_route_model(current, listed_models_of(current.provider_id));
    if (!model) return std::nullopt;
    ModelSelection alternative = current;
    alternative.model_id = std::move(*model);
    list_.push_back(std::move(alternative));
    automatic = true;
    return list_.size() - 1;
  }

  ModelCallContext& context_;
  const ModelCallRequest& request_;
  std::vector<ModelSelection>& candidates_;
  agent_runtime::RunEventSink& sink_;
  RunIdentity identity_;
  std::vector<std::string> scratch_notes_;

  std::vector<ModelSelection> list_;
  std::string group_;
  std::uint32_t sequence_ = 0;
  std::size_t index_ = 0;  // providerIndex
  std::uint32_t switches_ = 0;
  std::uint32_t automatic_switches_ = 0;
  std::string initial_model_;
  std::vector<std::pair<std::string, std::string>> failed_pairs_;

  agent_core::ModelCompletionRequest prepared_;
  bool prepared_ready_ = false;  // prepared_ still holds the candidate's request
  agent_core::ModelCompletionRequest attempt_;
  ContextBudget budget_;
  std::uint32_t attempt_index_ = 0;
  std::optional<llm::LlmCallError> last_failure_;
  std::uint64_t backoff_ms_ = 0;
  StreamBuffers buffers_;
  std::optional<StreamItemHandler> handler_;
  SteadyTime started_{};
  bool overlay_fired_ = false;
  std::optional<ModelCallResult> outcome_;
};

}  // namespace model_call_detail

bool RecoveryBudget::exhausted() const noexcept {
  return consecutive_failed_attempts >= kMaxConsecutiveFailedAttempts || failed_attempt_ms >= kMaxFailedAttemptMs;
}

void RecoveryBudget::charge(std::uint64_t latency_ms) noexcept {
  failed_attempt_ms = model_call_detail::saturating_add(failed_attempt_ms, latency_ms);
  if (consecutive_failed_attempts < std::numeric_limits<std::uint32_t>::max()) ++consecutive_failed_attempts;
}

void RecoveryBudget::reset() noexcept {
  failed_attempt_ms = 0;
  consecutive_failed_attempts = 0;
}

ModelCallTiming default_model_call_timing() {
  ModelCallTiming timing;
  timing.now = [] { return std::chrono::steady_clock::now(); };
  timing.subsec_nanos = [] {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() %
                                      1000000000);
  };
  timing.sleep = model_call_detail::default_backoff_sleep;
  return timing;
}

std::optional<std::string> alternative_route_model(const agent_core::ModelSelection& current,
                                                   const std::vector<std::string>& listed) {
  namespace d = model_call_detail;
  const auto pick = [&](const std::vector<std::string>& models) -> std::optional<std::string> {
    for (const auto& model : models) {
      if (util::is_blank(model) || model == current.model_id) continue;
      if (std::find(listed.begin(), listed.end(), model) != listed.end()) continue;
      if (d::is_chat_model(model)) return model;
    }
    return std::nullopt;
  };
  if (auto model = pick(current.models)) return model;
  return pick(current.provider.models);
}

agent_core::ModelSelection resolve_content_service_model(agent_core::ModelSelection selection) {
  namespace d = model_call_detail;
  if (!agent_core::is_brantle_selection(selection)) return selection;
  if (util::ascii_lower(util::trim_unicode(selection.model_id)) != d::kContentServiceAutoModel) return selection;
  for (const auto& model : selection.models) {
    if (d::is_chat_model(model)) {
      selection.model_id = model;
      break;
    }
  }
  return selection;
}

bool is_recoverable_kind(std::string_view kind) {
  namespace k = llm::llm_error_kind;
  return kind == k::network || kind == k::unknown || kind == k::overload || kind == k::rate_limit ||
         kind == k::idle_timeout || kind == k::model_unavailable || kind == k::tool_arguments_incomplete;
}

std::uint64_t retry_backoff_ms(std::uint64_t retry_after_ms, std::uint32_t attempt_index, std::uint32_t subsec_nanos,
                               std::string_view run_id) {
  std::uint64_t delay = std::max(retry_after_ms, kMinBackoffMs);
  const std::uint32_t power = std::min<std::uint32_t>(attempt_index, 3);
  const std::uint64_t factor = std::uint64_t{1} << power;
  delay = delay > std::numeric_limits<std::uint64_t>::max() / factor ? kMaxBackoffMs : delay * factor;
  delay = std::clamp(delay, kMinBackoffMs, kMaxBackoffMs);
  std::uint64_t hash = subsec_nanos;
  for (unsigned char byte : run_id) hash = hash * 31 + byte;
  const std::uint64_t jitter = hash % (std::min<std::uint64_t>(delay / 4, 1000) + 1);
  return std::min(delay + jitter, kMaxBackoffMs);
}

boost::asio::awaitable<agent_core::ModelCallResult> stream_with_failover(
    ModelCallContext& context, const ModelCallRequest& request, std::vector<agent_core::ModelSelection>& candidates) {
  namespace d = model_call_detail;
  const auto call = std::make_unique<d::FailoverCall>(context, request, candidates);
  while (!call->finished()) {
    call->begin_candidate();
    while (!call->finished() && call->attempts_left() && call->begin_attempt()) {
      auto headers = call->fetch_headers();
      if (!co_await std::move(headers)) break;
      auto stream = call->run_stream();
      if (!co_await std::move(stream)) break;
      auto sleep = context.timing.sleep(call->backoff(), context.cancel);
      co_await std::move(sleep);
      if (!call->after_sleep()) break;
    }
    if (!call->finished()) call->fail_over();
  }
  co_return call->take_outcome();
}

}  // namespace hadrel::app::agent_run
