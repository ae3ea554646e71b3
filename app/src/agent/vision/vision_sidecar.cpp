#include <hadrel_lib/agent/vision/vision_sidecar.hpp>

#include <map>
#include <mutex>

#include <openssl/rand.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <hadrel_agent_core/policy/side_call_headers.hpp>
#include <hadrel_lib/agent/vision/vision_telemetry.hpp>
#include <hadrel_util/log.hpp>
#include <hadrel_util/text.hpp>

// g++ 12 inlines the coroutine frame's class-specific operator new (which
// takes its memory from aligned_alloc) into some ramps and then reports the
// matching class-specific operator delete as a mismatch; the pair is correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace hadrel::app::agent_vision {
namespace vision_sidecar_detail {

using Clock = std::chrono::steady_clock;

struct TimeoutMemory {
  std::mutex mutex;
  std::map<std::string, Clock::time_point> models;  // guarded by mutex
};
TimeoutMemory& timeout_memory() {
  static TimeoutMemory memory;
  return memory;
}

struct PermitPools {
  std::mutex mutex;
  std::map<std::string, std::weak_ptr<util::AsyncSemaphore>> pools;  // guarded by mutex
};
PermitPools& permit_pools() {
  static PermitPools pools;
  return pools;
}

std::string model_key(std::string_view provider_id, std::string_view model_id) {
  std::string key(provider_id);
  key.push_back('\0');
  key += model_id;
  return key;
}

std::shared_ptr<util::AsyncSemaphore> permit_pool(const std::optional<std::string>& run_key) {
  if (!run_key || run_key->empty()) return util::AsyncSemaphore::create(kVisionPermitsPerRun);
  PermitPools& pools = permit_pools();
  std::lock_guard lock(pools.mutex);
  std::erase_if(pools.pools, [](const auto& entry) { return entry.second.expired(); });
  auto& entry = pools.pools[*run_key];
  if (auto live = entry.lock()) return live;
  auto pool = util::AsyncSemaphore::create(kVisionPermitsPerRun);
  entry = pool;
  return pool;
}

VisionMessageOutcome message(std::string text, std::optional<std::string> code = std::nullopt) {
  return VisionMessageOutcome{std::move(text), std::move(code), {}};
}
VisionMessageOutcome cancelled_outcome() { return message(std::string(agent_run::kVisionCancelledText), "cancelled"); }

std::array<std::uint8_t, 16> new_uuid_v4() {
  std::array<std::uint8_t, 16> id{};
  if (RAND_bytes(id.data(), static_cast<int>(id.size())) != 1) {
    for (auto& byte : id) byte = static_cast<std::uint8_t>(Clock::now().time_since_epoch().count());
  }
  id[6] = static_cast<std::uint8_t>((id[6] & 0x0f) | 0x40);
  id[8] = static_cast<std::uint8_t>((id[8] & 0x3f) | 0x80);
  return id;
}

std::string failure_scope_word(const llm::LlmCallError& error) {
  switch (error.failure_scope) {
    case llm::FailureScope::model:
      return "model";
    case llm::FailureScope::provider:
      return "provider";
    case llm::FailureScope::account:
      return "account";
    case llm::FailureScope::none:
      break;
  }
  const std::string& code = error.kind;
  if (code == "auth" || code == "provider_auth" || code == "provider_key_missing") return "provider";
  if (code == "quota_exceeded") return "account";
  if (code == "model_unavailable" || code == "not_found") return "model";
  return "unknown";
}

nlohmann::json diagnostics_of(const std::string& code, const std::string& scope, bool retryable) {
  return nlohmann::json{{"code", code}, {"errorKind", code}, {"failureScope", scope}, {"retryable", retryable}};
}

llm::LlmMessage vision_message(const std::string& prompt, const std::vector<llm::LlmContentPart>& images, bool batch) {
  llm::LlmMessage message;
  message.role = "user";
  message.content = prompt;
  for (std::size_t i = 0; i < images.size(); ++i) {
    if (batch) message.content_parts.push_back(llm::LlmContentPart::text("Image index: " + std::to_string(i + 1)));
    message.content_parts.push_back(images[i]);
  }
  return message;
}

// The gateway's own headers for a candidate of the product's gateway, then the caller's pairs for the run's provider.
llm::HeaderList request_headers(const VisionSidecarRequest& request, const VisionCandidate& candidate) {
  llm::HeaderList headers;
  agent_core::add_velmora_gateway_headers(headers, agent_core::request_provider(candidate.selection),
                                          request.locale.empty() ? std::nullopt : std::optional(request.locale));
  if (candidate.selection.provider_id == request.selection.provider_id) {
    headers.insert(headers.end(), request.extra_headers.begin(), request.extra_headers.end());
  }
  return headers;
}

nlohmann::ordered_json provider_record(const llm::Provider& provider) {
  nlohmann::ordered_json record = nlohmann::ordered_json::object();
  record["id"] = provider.id;
  record["name"] = provider.name;
  record["baseUrl"] = provider.base_url;
  record["apiKey"] = provider.api_key;  // hashed only: the identity changes with the key
  record["model"] = provider.model;
  record["models"] = provider.models;
  record["modelCaps"] = nlohmann::ordered_json::parse(provider.model_caps.dump());
  record["presetId"] = provider.preset_id ? nlohmann::ordered_json(*provider.preset_id) : nlohmann::ordered_json();
  record["apiStyle"] = llm::api_style_code(provider.api_style);
  return record;
}

nlohmann::ordered_json optional_text(const std::optional<std::string>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json();
}

VisionIdentity identity_of(const VisionSidecarRequest& request, const std::vector<VisionCandidate>& plan,
                           VisionMode mode, const std::string& prompt) {
  nlohmann::ordered_json inner = nlohmann::ordered_json::array();
  inner.push_back("vision-evidence-v1");
  inner.push_back(optional_text(request.reference_a));
  inner.push_back(optional_text(request.reference_b));
  nlohmann::ordered_json headers = nlohmann::ordered_json::array();
  for (const auto& [name, value] : request.extra_headers) headers.push_back({name, value});
  inner.push_back(std::move(headers));
  nlohmann::ordered_json candidates = nlohmann::ordered_json::array();
  for (const auto& candidate : plan) {
    candidates.push_back({provider_record(agent_core::request_provider(candidate.selection)),
                          std::string(vision_plan_source_label(candidate.source))});
  }
  inner.push_back(std::move(candidates));
  inner.push_back(std::string(vision_source_word(request.source)));
  inner.push_back(std::string(vision_mode_word(mode)));
  inner.push_back(request.locale);
  inner.push_back(request.question);
  inner.push_back(prompt);
  nlohmann::ordered_json parts = nlohmann::ordered_json::array();
  for (const auto& part : request.images) {
    if (const auto* text = std::get_if<llm::LlmContentPart::Text>(&part.value)) {
      parts.push_back({{"text", text->text}});
    } else if (const auto* image = std::get_if<llm::LlmContentPart::ImageUrl>(&part.value)) {
      nlohmann::ordered_json url = {{"url", image->url}};
      if (image->detail) url["detail"] = *image->detail;
      parts.push_back({{"image_url", std::move(url)}});
    }
  }
  inner.push_back(std::move(parts));
  inner.push_back(request.port ? nlohmann::ordered_json(reinterpret_cast<std::uintptr_t>(request.port.get()))
                               : nlohmann::ordered_json());
  return vision_identity(nlohmann::ordered_json::array({request.second_id.value_or(""), std::move(inner)}));
}

// What one call keeps while it runs, outside the coroutine frame.
struct CallState {
  VisionSidecarRequest request;
  VisionMode mode = VisionMode::understand;
  bool chinese = true;
  std::string question;
  std::string prompt;
  std::vector<VisionCandidate> plan;
  std::shared_ptr<const HostVisionOverlay> overlay;  // the routing overlay, if any
  util::CancellationToken overlay_cancel;             // the routing overlay's, else never cancelled
  std::chrono::milliseconds first_chunk{};
  nlohmann::ordered_json images_description;
  std::vector<VisionFailedAttempt> attempts;
  std::shared_ptr<VisionRunCache> cache;
  std::shared_ptr<VisionCacheSlot> slot;
  util::AsyncSemaphore::Permit slot_permit;
};

enum class Wait : std::uint8_t { done, run_cancelled, overlay_cancelled };

// Takes a permit of `semaphore`, racing the run's and the overlay's cancellation.
boost::asio::awaitable<Wait> take_permit(const std::shared_ptr<util::AsyncSemaphore>& semaphore,
                                         util::AsyncSemaphore::Permit& out, const CallState& call) {
  using namespace boost::asio::experimental::awaitable_operators;
  if (call.request.cancel.is_cancelled()) co_return Wait::run_cancelled;
  if (call.overlay_cancel.is_cancelled()) co_return Wait::overlay_cancelled;
  auto acquiring = semaphore->acquire();
  auto run_cancel = call.request.cancel.cancelled();
  auto overlay_cancel = call.overlay_cancel.cancelled();
  auto raced = co_await (std::move(acquiring) || std::move(run_cancel) || std::move(overlay_cancel));
  if (raced.index() == 0) {
    out = std::move(std::get<0>(raced));
    co_return Wait::done;
  }
  co_return raced.index() == 1 ? Wait::run_cancelled : Wait::overlay_cancelled;
}

VisionMessageOutcome overlay_cancelled_outcome(const CallState& call) {
  return message(host_vision_cancel_text(call.overlay.get()));
}

struct ReuseRace {
  std::optional<std::expected<VisionCompletionPort::Reuse, std::string>> answer;
  Wait wait = Wait::done;
};

boost::asio::awaitable<ReuseRace> ask_reuse(CallState& call, const VisionCandidate& candidate) {
  using namespace boost::asio::experimental::awaitable_operators;
  ReuseRace race;
  if (!call.request.port) {
    race.answer = VisionCompletionPort::Reuse::use;
    co_return race;
  }
  agent_run::HostVisionRequest rebuilt{candidate.selection, {vision_message(call.prompt, call.request.images, call.request.batch)},
                                       {}, {}, call.request.cancel};
  auto checking = call.request.port->reuse_check(std::move(rebuilt));
  auto run_cancel = call.request.cancel.cancelled();
  auto overlay_cancel = call.overlay_cancel.cancelled();
  auto raced = co_await (std::move(checking) || std::move(run_cancel) || std::move(overlay_cancel));
  if (raced.index() == 0) {
    race.answer = std::move(std::get<0>(raced));
  } else {
    race.wait = raced.index() == 1 ? Wait::run_cancelled : Wait::overlay_cancelled;
  }
  co_return race;
}

struct AttemptResult {
  std::optional<VisionEvidenceOutcome> evidence;
  std::optional<VisionMessageOutcome> ended;  // ends the call at once
};

// The attempts of the plan; the evidence, or the outcome that ends the call.
boost::asio::awaitable<VisionSidecarOutcome> run_attempts(CallState& call) {
  const VisionSidecarRequest& request = call.request;
  const std::vector<VisionCandidate> plan = order_by_timeouts(call.plan);
  std::optional<VisionMessageOutcome> last_failure;
  for (std::size_t i = 0; i < plan.size(); ++i) {
    const VisionCandidate& candidate = plan[i];
    if (request.cancel.is_cancelled()) co_return cancelled_outcome();
    const auto queued = Clock::now();
    auto pool = permit_pool(request.run_key);
    util::AsyncSemaphore::Permit permit;
    const Wait waited = co_await take_permit(pool, permit, call);
    if (waited == Wait::run_cancelled) co_return cancelled_outcome();
    if (waited == Wait::overlay_cancelled) co_return overlay_cancelled_outcome(call);
    const auto queue_wait =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - queued).count();

    agent_run::VisionRequest attempt;
    attempt.client = request.client;
    attempt.selection = candidate.selection;
    attempt.message = vision_message(call.prompt, request.images, request.batch);
    attempt.host_vision = request.port;
    attempt.headers = request_headers(request, candidate);
    for (const auto& part : request.images) {
      if (const auto* image = std::get_if<llm::LlmContentPart::ImageUrl>(&part.value)) {
        attempt.images.emplace_back(image->detail.value_or(""), image->url);
      }
    }
    const auto started = Clock::now();
    agent_core::ModelCallResult result = co_await agent_run::run_vision_sidecar_attempt(
        std::move(attempt), request.cancel, agent_run::VisionAttemptLimits{call.first_chunk, request.wind_down});
    permit.reset();  // the permit covers the model call only
    const auto latency = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count());

    std::optional<VisionAttemptFailure> failure;
    std::optional<std::string> answer;
    std::optional<std::string> rendered;
    std::optional<llm::LlmUsage> usage;
    std::vector<nlohmann::json> http_attempts;
    bool cancellation = false;
    if (!result) {
      const llm::LlmCallError& error = result.error();
      http_attempts = error.http_attempts;
      cancellation = request.cancel.is_cancelled() || is_cancellation_like(error.kind, error.message);
      failure = VisionAttemptFailure{error.kind == agent_run::kVisionFirstOutputTimeoutCode ? "first_output_wait" : "request",
                                     error.kind, error.retryable, failure_scope_word(error),
                                     vision_failure_text(error.message, error.detail)};
      if (!cancellation && is_timeout_failure(error.kind, error.message)) {
        remember_vision_timeout(candidate.selection.provider_id, candidate.selection.model_id);
      }
    } else {
      answer = result->text;
      usage = result->usage;
      VisionAnswerContext context{call.mode, request.source, call.chinese, candidate.selection.model_id,
                                  request.images.size(), request.run_key.value_or("")};
      auto checked = check_vision_answer(result->text, context);
      if (checked) {
        rendered = std::move(*checked);
      } else {
        failure = VisionAttemptFailure{checked.error().stage, checked.error().stage, false, "unknown",
                                       vision_failure_text(checked.error().message, std::nullopt)};
      }
    }
    const bool later = i + 1 < plan.size();
    VisionAttemptReport report;
    report.run_key = request.run_key;
    report.second_id = request.second_id;
    report.provider_id = candidate.selection.provider_id;
    report.model_id = candidate.selection.model_id;
    report.latency_ms = latency;
    report.timing = {{"queueWaitMs", queue_wait}, {"latencyMs", latency}};
    report.answer = answer;
    report.question = call.question;
    report.source = request.source;
    report.mode = call.mode;
    report.image_count = request.images.size();
    report.attempt = i + 1;
    report.attempts = plan.size();
    report.will_fallback = failure && later && !cancellation;
    report.vision_source = std::string(vision_plan_source_label(candidate.source));
    report.images = call.images_description;
    report.queue_wait_ms = static_cast<std::uint64_t>(queue_wait);
    report.first_chunk_timeout_ms = static_cast<std::uint64_t>(call.first_chunk.count());
    report.failure = failure;
    report.http_attempts = std::move(http_attempts);
    record_vision_attempt(report);

    if (!failure) {
      if (request.cancel.is_cancelled()) co_return cancelled_outcome();
      if (call.overlay_cancel.is_cancelled()) co_return overlay_cancelled_outcome(call);
      VisionEvidenceOutcome evidence;
      evidence.text = std::move(*rendered);
      evidence.model_id = candidate.selection.model_id;
      evidence.provider_id = candidate.selection.provider_id;
      evidence.plan_source = candidate.source;
      evidence.timing = report.timing;
      evidence.failed_attempts = call.attempts;
      evidence.id = new_uuid_v4();
      evidence.usage = usage;
      co_return evidence;
    }
    if (cancellation) co_return cancelled_outcome();
    call.attempts.push_back(VisionFailedAttempt{candidate.selection.provider_id, candidate.selection.model_id,
                                                failure->text,
                                                diagnostics_of(failure->code, failure->scope, failure->retryable)});
    last_failure = VisionMessageOutcome{failure->text, failure->code, call.attempts};
    if (later) {
      util::logger("tolvane::vision")
          ->info("vision fallback after error model={} next={} latency_ms={} run={}", candidate.selection.model_id,
                 plan[i + 1].selection.model_id, latency, request.run_key.value_or(""));
    }
  }
  if (!last_failure) co_return message(std::string(kNoVisionModelAttempted));
  co_return std::move(*last_failure);
}

}  // namespace vision_sidecar_detail

namespace vsd = vision_sidecar_detail;

bool is_cancellation_like(std::string_view code, std::string_view message) {
  if (code == "cancelled") return true;
  const std::string trimmed = util::ascii_lower(util::trim_unicode(message));
  if (trimmed == "aborted" || trimmed == "cancelled" || trimmed == "canceled" || trimmed == "已取消") return true;
  return message.find("图片检查已取消") != std::string_view::npos || message.find("已中止") != std::string_view::npos;
}

bool is_timeout_failure(std::string_view code, std::string_view message) {
  if (code == agent_run::kVisionFirstOutputTimeoutCode || code == "idle_timeout") return true;
  const std::string lower = util::ascii_lower(message);
  return lower.find("stream idle timeout") != std::string::npos || lower.find("first chunk timeout") != std::string::npos;
}

std::string vision_failure_text(std::string_view message, const std::optional<std::string>& detail) {
  std::string text = "图片尚未读取成功：" + std::string(message);
  if (detail && *detail != message) text += "\n诊断：" + *detail;
  return text;
}

void remember_vision_timeout(std::string_view provider_id, std::string_view model_id) {
  auto& memory = vsd::timeout_memory();
  std::lock_guard lock(memory.mutex);
  memory.models[vsd::model_key(provider_id, model_id)] = vsd::Clock::now();
}

bool vision_timed_out_before(std::string_view provider_id, std::string_view model_id) {
  auto& memory = vsd::timeout_memory();
  std::lock_guard lock(memory.mutex);
  return memory.models.contains(vsd::model_key(provider_id, model_id));
}

std::vector<VisionCandidate> order_by_timeouts(std::vector<VisionCandidate> plan) {
  std::stable_partition(plan.begin(), plan.end(), [](const VisionCandidate& candidate) {
    return !vision_timed_out_before(candidate.selection.provider_id, candidate.selection.model_id);
  });
  return plan;
}

boost::asio::awaitable<VisionSidecarOutcome> run_vision_sidecar(VisionSidecarRequest request) {
  if (request.images.empty()) co_return vsd::message(std::string(kNoImagesForVision));
  auto call = std::make_unique<vsd::CallState>();
  call->request = std::move(request);
  const VisionSidecarRequest& req = call->request;
  call->mode = req.review ? VisionMode::review : req.batch ? VisionMode::batch : VisionMode::understand;

  // Host overlay.
  bool overlay_routed = false;
  agent_core::ModelSelection routed;
  if (req.overlays) {
    if (auto overlay = req.overlays(req.run_key.value_or(""), req.selection.provider_id)) {
      if (req.batch) co_return vsd::message(std::string(kOverlayOwnsBatch));
      const HostVisionDecision decision = host_vision_overlay_decision(*overlay, req.selection);
      if (decision.kind == HostVisionDecision::Kind::message) co_return vsd::message(decision.text);
      if (decision.kind == HostVisionDecision::Kind::route) {
        overlay_routed = true;
        routed = decision.selection;
        call->overlay = overlay;
        call->overlay_cancel = overlay->cancel;
      }
    }
  }

  // Primary check and candidate plan.
  if (!overlay_routed && req.source != VisionSource::inspect &&
      model_reads_images(req.selection.model_id, req.selection, req.multimodal_profiles)) {
    co_return vsd::message(std::string(kPrimaryIsVision));
  }
  if (req.batch) {
    call->plan = {VisionCandidate{req.selection, VisionPlanSource::primary}};
  } else if (overlay_routed) {
    const auto source =
        routed.model_id == req.selection.model_id ? VisionPlanSource::primary : VisionPlanSource::provider_pool;
    call->plan = {VisionCandidate{routed, source}};
  } else {
    auto plan = vision_candidate_plan(req.selection, req.multimodal_profiles, req.legacy_fallbacks);
    if (auto* text = std::get_if<std::string>(&plan)) co_return vsd::message(std::move(*text));
    call->plan = std::move(std::get<std::vector<VisionCandidate>>(plan));
  }

  call->question = vision_question(req.question, call->mode);
  call->chinese = is_chinese_locale(req.locale);
  call->prompt = build_vision_prompt(call->mode, req.source, call->chinese, call->question);
  call->first_chunk = req.first_chunk_limit.value_or(agent_run::vision_first_chunk_limit());
  call->images_description = describe_image_parts(req.images);

  // Run-scoped reuse of the on-demand view.
  const bool scoped = req.source == VisionSource::inspect && req.run_key && !req.run_key->empty() &&
                      req.second_id && !req.second_id->empty();
  if (scoped) call->cache = lookup_vision_run_cache(*req.run_key);
  if (call->cache) {
    call->slot = call->cache->slot(vsd::identity_of(req, call->plan, call->mode, call->prompt));
    const vsd::Wait waited = co_await vsd::take_permit(call->slot->permit(), call->slot_permit, *call);
    if (waited == vsd::Wait::run_cancelled) co_return vsd::cancelled_outcome();
    if (waited == vsd::Wait::overlay_cancelled) co_return vsd::overlay_cancelled_outcome(*call);
    if (auto cached = read_run_cache_slot(*call->cache, *call->slot)) {
      const VisionCandidate* match = nullptr;
      for (const auto& candidate : call->plan) {
        if (candidate.selection.provider_id == cached->provider_id && candidate.selection.model_id == cached->model_id) {
          match = &candidate;
        }
      }
      if (match) {
        vsd::ReuseRace race = co_await vsd::ask_reuse(*call, *match);
        if (race.wait == vsd::Wait::run_cancelled) co_return vsd::cancelled_outcome();
        if (race.wait == vsd::Wait::overlay_cancelled) co_return vsd::overlay_cancelled_outcome(*call);
        if (!*race.answer) co_return vsd::message(race.answer->error());
        if (**race.answer == VisionCompletionPort::Reuse::use) {
          record_vision_evidence_reuse(req.run_key, req.second_id, cached->provider_id, cached->model_id, req.source,
                                       call->mode, req.images.size());
          co_return std::move(*cached);
        }
      }
    }
  }

  VisionSidecarOutcome outcome = co_await vsd::run_attempts(*call);
  if (call->cache && call->slot) {
    if (const auto* evidence = std::get_if<VisionEvidenceOutcome>(&outcome)) {
      fill_run_cache_slot(*call->cache, *call->slot, *evidence);
    }
  }
  co_return outcome;
}

}  // namespace hadrel::app::agent_vision
#pragma GCC diagnostic pop
