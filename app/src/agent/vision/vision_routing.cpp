#include <hadrel_lib/agent/vision/vision_routing.hpp>

#include <cstdio>

#include <openssl/sha.h>

#include <hadrel_agent_core/context/image_inputs.hpp>
#include <hadrel_agent_runtime/run_event.hpp>
#include <hadrel_agent_runtime/run_event_sink.hpp>
#include <hadrel_core/core_state.hpp>
#include <hadrel_lib/agent/run/run_store.hpp>
#include <hadrel_repos/llm_usage_repo.hpp>
#include <hadrel_lib/agent/run/stored_system_settings.hpp>
#include <hadrel_util/char_count.hpp>
#include <hadrel_util/debug_switch.hpp>
#include <hadrel_util/log.hpp>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace hadrel::app::agent_vision {
namespace vision_routing_detail {

struct UsageJob {
  std::string model_id;
  llm::LlmUsage usage;
  std::string session_id;
  std::string run_id;
  db::DbStatus operator()(db::DbConnection& conn) const {
    repos::LlmUsageCallInput input;
    input.cache_read_tokens = usage.cache_read_tokens ? std::optional<std::int64_t>(*usage.cache_read_tokens) : std::nullopt;
    input.cache_write_tokens =
        usage.cache_creation_tokens ? std::optional<std::int64_t>(*usage.cache_creation_tokens) : std::nullopt;
    input.model = model_id;
    input.session_id = session_id;
    input.run_id = run_id;
    input.source = "work";
    input.purpose = "tool";
    const auto total = usage.total_tokens ? std::optional<std::int64_t>(*usage.total_tokens) : std::nullopt;
    return repos::record_llm_usage_call(conn, static_cast<std::int64_t>(usage.input_tokens.value_or(0)),
                                        static_cast<std::int64_t>(usage.output_tokens.value_or(0)), total, input);
  }
};

bool sidecar_enabled_in_settings(const std::shared_ptr<core::CoreConnection>& store) {
  return agent_run::stored_system_settings(store).vision_sidecar_enabled;
}

const agent_core::ModelSelection* request_selection(const agent_loop::LoopState& state) {
  if (state.model_override) return &*state.model_override;
  if (state.candidates.empty()) return nullptr;
  return &state.candidates.front();
}

// The newest user message of the history, when it carries image attachments.
const repos::MessageRecord* newest_user_with_images(const std::vector<repos::MessageRecord>& history) {
  for (auto it = history.rbegin(); it != history.rend(); ++it) {
    if (it->role != "user") continue;
    if (!it->attachments) return nullptr;
    for (const auto& attachment : *it->attachments) {
      if (agent_core::is_image_attachment(attachment)) return &*it;
    }
    return nullptr;
  }
  return nullptr;
}

// A workspace image a tool attached; its caption names the media type.
PendingImage pending_of(tools_core::ToolImageAttachment image) {
  PendingImage pending;
  pending.size = image.bytes.size();
  pending.bytes = std::make_shared<const std::string>(image.bytes.begin(), image.bytes.end());
  pending.mime_type = std::move(image.caption);
  pending.width = image.width;
  pending.height = image.height;
  pending.desktop_capture = false;
  return pending;
}

llm::LlmMessage user_text(std::string text) {
  llm::LlmMessage message;
  message.role = "user";
  message.content = std::move(text);
  return message;
}

nlohmann::ordered_json attachment_json(const repos::Attachment& attachment) {
  nlohmann::ordered_json item = {{"path", attachment.path},
                                 {"name", attachment.name},
                                 {"kind", attachment.kind},
                                 {"size", attachment.size}};
  if (attachment.original_path) item["originalPath"] = *attachment.original_path;
  return item;
}

void emit_phase(agent_loop::LoopState& state, std::string detail) {
  auto sink = state.sink();
  if (!sink) return;
  agent_runtime::RunPhaseEvent event;
  event.run_id = state.run_id();
  event.phase = "vision_sidecar";
  event.detail = std::move(detail);
  sink->emit(std::move(event));
}

void debug_line(std::string_view source, const VisionEvidenceOutcome& evidence, std::string_view extra,
                const std::string& run_id) {
  if (!util::debug_enabled()) return;
  const std::string line = "[vision-sidecar] source=" + std::string(source) + " model=" + evidence.model_id +
                           " chars=" + std::to_string(util::char_count(evidence.text)) + std::string(extra) +
                           " run=" + run_id + "\n";
  std::fputs(line.c_str(), stderr);
}

VisionSidecarRequest sidecar_request(agent_loop::LoopState& state, VisionRunState& vision, VisionSource source,
                                     std::vector<llm::LlmContentPart> images, std::string question) {
  VisionSidecarRequest request;
  request.images = std::move(images);
  request.question = std::move(question);
  request.locale = state.task->run.language_tag.value_or("zh");
  request.source = source;
  if (const auto* selection = request_selection(state)) request.selection = *selection;
  request.multimodal_profiles = vision.multimodal_profiles;
  request.run_key = state.run_id();
  request.second_id = state.session_id();
  request.client = state.model_call.services.client;
  request.cancel = state.task->cancel;
  return request;
}

// The side-car call of the step: the run's cancellation ends it at once.
struct SidecarStepResult {
  std::optional<VisionSidecarOutcome> outcome;
  bool cancelled = false;
};

boost::asio::awaitable<SidecarStepResult> run_sidecar_step(agent_loop::LoopState& state, VisionSidecarRequest request) {
  SidecarStepResult result;
  if (state.task->cancel.is_cancelled()) {
    result.cancelled = true;
    co_return result;
  }
  result.outcome = co_await run_vision_sidecar(std::move(request));
  if (const auto* message = std::get_if<VisionMessageOutcome>(&*result.outcome)) {
    if (state.task->cancel.is_cancelled() || message->code == std::optional<std::string>("cancelled")) {
      result.cancelled = true;
    }
  }
  co_return result;
}

}  // namespace vision_routing_detail

namespace vrd = vision_routing_detail;

std::optional<VisionFingerprint> vision_input_fingerprint(const nlohmann::ordered_json& record) {
  if (record.is_null()) return std::nullopt;
  const std::string text = record.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  VisionFingerprint digest{};
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
  return digest;
}

bool fingerprints_differ(const std::optional<VisionFingerprint>& a, const std::optional<VisionFingerprint>& b) {
  if (!a && !b) return false;
  if (!a || !b) return true;
  return *a != *b;
}

bool vision_keys_differ(const VisionKeys& a, const VisionKeys& b) { return !(a == b); }

bool vision_input_changed_start_due(VisionRunState& state, const std::optional<VisionFingerprint>& fingerprint,
                                    const VisionKeys& keys) {
  if (!fingerprint) {
    state.cached_user.reset();
    return false;
  }
  if (fingerprints_differ(state.fingerprint, fingerprint) || vision_keys_differ(state.keys, keys)) {
    state.cached_user.reset();
    state.fingerprint = fingerprint;
    state.keys = keys;
  }
  if (state.started) return false;
  state.started = true;
  return true;
}

void emit_vision_sidecar_started(agent_runtime::RunEventSink& sink, const std::string& run_id) {
  agent_runtime::RunPhaseEvent event;
  event.run_id = run_id;
  event.phase = "vision_sidecar";
  event.detail = "source=user;state=started";
  sink.emit(std::move(event));
}

bool vision_usage_recordable(const std::optional<llm::LlmUsage>& usage) noexcept {
  if (!usage) return false;
  const bool counts = usage->input_tokens.value_or(0) != 0 || usage->output_tokens.value_or(0) != 0;
  const bool cache = usage->cache_read_tokens.value_or(0) != 0 && usage->cache_creation_tokens.value_or(0) != 0;
  return counts || cache;
}

boost::asio::awaitable<void> record_vision_llm_usage(std::shared_ptr<core::CoreConnection> store, std::string model_id,
                                                     std::optional<llm::LlmUsage> usage, std::string session_id,
                                                     std::string run_id) {
  if (!store || !vision_usage_recordable(usage)) co_return;
  auto writing = agent_run::run_store_job(store, vrd::UsageJob{std::move(model_id), *usage, std::move(session_id),
                                                                std::move(run_id)});
  auto written = co_await std::move(writing);
  if (!written) util::logger("tolvane::usage")->warn(" record vision llm usage failed: {}", written.error().text());
}

VisionRunState& vision_state(agent_loop::LoopState& state) {
  if (!state.vision) {
    state.vision = std::make_shared<VisionRunState>();
    if (!state.run_id().empty()) state.vision->run_cache = register_vision_run_cache(state.run_id());
  }
  return *state.vision;
}

bool request_accepts_images(agent_loop::LoopState& state) {
  const VisionRunState& vision = vision_state(state);
  return model_accepts_images(vrd::request_selection(state), nullptr, vision.multimodal_profiles) ==
         ImageCapability::yes;
}

boost::asio::awaitable<std::optional<agent_loop::SampleOutcome>> route_request_images(
    agent_loop::LoopState& state, std::vector<llm::LlmMessage>& messages) {
  using Ended = std::optional<agent_loop::SampleOutcome>;
  if (!state.task) co_return Ended{};
  VisionRunState& vision = vision_state(state);
  vision.sidecar_used = false;
  for (auto& image : state.task->pending_images) vision.pending_images.push_back(vrd::pending_of(std::move(image)));
  state.task->pending_images.clear();
  if (request_accepts_images(state)) {
    for (auto& message : build_request_image_messages(vision.pending_images)) messages.push_back(std::move(message));
    vision.pending_images.clear();
    co_return Ended{};
  }
  if (!vision.sidecar_enabled) vision.sidecar_enabled = vrd::sidecar_enabled_in_settings(state.task->store);
  const bool sidecar = *vision.sidecar_enabled;

  // The user's images.
  if (const repos::MessageRecord* user = vrd::newest_user_with_images(state.history)) {
    if (sidecar) {
      nlohmann::ordered_json attachments = nlohmann::ordered_json::array();
      VisionKeys keys;
      keys.flag = static_cast<std::uint8_t>(VisionSource::user);
      keys.text = user->id;
      std::vector<llm::LlmContentPart> images;
      std::size_t image_count = 0;
      for (const auto& attachment : *user->attachments) {
        if (!agent_core::is_image_attachment(attachment)) continue;
        ++image_count;
        attachments.push_back(vrd::attachment_json(attachment));
        keys.values[attachment.path] = std::to_string(attachment.size);
        auto loaded = agent_core::load_attachment_image(attachment.path, kRequestImageMaxBytes, UINT64_MAX, std::nullopt,
                                                        nullptr);
        if (loaded) images.push_back(std::move(loaded->part));
      }
      const auto* selection = vrd::request_selection(state);
      nlohmann::ordered_json record = nlohmann::ordered_json::array(
          {user->id, user->content, std::move(attachments), selection ? selection->provider_id : "",
           selection ? selection->model_id : ""});
      if (vision_input_changed_start_due(vision, vision_input_fingerprint(record), keys) && state.sink()) {
        emit_vision_sidecar_started(*state.sink(), state.run_id());
      }
      bool reused = vision.cached_user.has_value();
      if (!reused) {
        auto request = vrd::sidecar_request(state, vision, VisionSource::user, std::move(images), user->content);
        auto step = co_await vrd::run_sidecar_step(state, std::move(request));
        if (step.cancelled) co_return Ended{agent_loop::SampleEnded{agent_loop::LoopFailure::cancelled()}};
        if (auto* evidence = std::get_if<VisionEvidenceOutcome>(&*step.outcome)) {
          co_await record_vision_llm_usage(state.task->store, evidence->model_id, evidence->usage, state.session_id(),
                                           state.run_id());
          vision.cached_user = std::move(*evidence);
        }
      }
      if (vision.cached_user) {
        const VisionEvidenceOutcome& evidence = *vision.cached_user;
        messages.push_back(vrd::user_text(evidence.text));
        vision.user_notice_given = true;
        vision.sidecar_used = true;
        vrd::emit_phase(state, "vision_sidecar=" + std::to_string(image_count) + ";source=user;pick=" +
                                   evidence.model_id + ";provider=" + evidence.provider_id +
                                   ";state=" + (reused ? "reuse" : "completed"));
        vrd::debug_line("user", evidence, "", state.run_id());
      }
    } else if (!vision.user_notice_given) {
      messages.push_back(vrd::user_text(std::string(kUserImagesAsPathsNote)));
      vision.user_notice_given = true;
    }
  }

  // Workspace and tool images.
  if (vision.pending_images.empty()) co_return Ended{};
  std::vector<PendingImage> pending = std::move(vision.pending_images);
  vision.pending_images.clear();
  if (!sidecar) {
    messages.push_back(vrd::user_text(std::string(kSidecarOffNote)));
    co_return Ended{};
  }
  std::vector<llm::LlmContentPart> images;
  for (const auto& message : build_request_image_messages(pending)) {
    for (const auto& part : message.content_parts) images.push_back(part);
  }
  if (images.empty()) {
    messages.push_back(vrd::user_text(std::string(kNoImageInputPrefix) + std::string(kClearerPictureText)));
    co_return Ended{};
  }
  const std::size_t count = images.size();
  auto request = vrd::sidecar_request(state, vision, VisionSource::tool, std::move(images), state.task->run.task_text);
  auto step = co_await vrd::run_sidecar_step(state, std::move(request));
  if (step.cancelled) co_return Ended{agent_loop::SampleEnded{agent_loop::LoopFailure::cancelled()}};
  if (auto* evidence = std::get_if<VisionEvidenceOutcome>(&*step.outcome)) {
    co_await record_vision_llm_usage(state.task->store, evidence->model_id, evidence->usage, state.session_id(),
                                     state.run_id());
    messages.push_back(vrd::user_text(evidence->text));
    vision.sidecar_used = true;
    vrd::emit_phase(state, "vision_sidecar=" + std::to_string(count) + ";source=tool;pick=" + evidence->model_id +
                               ";provider=" + evidence->provider_id + ";n=1");
    vrd::debug_line("tool", *evidence, " n=1", state.run_id());
  } else {
    messages.push_back(vrd::user_text(std::string(kToolImagesUnparsedNote)));
  }
  co_return Ended{};
}

}  // namespace hadrel::app::agent_vision
#pragma GCC diagnostic pop
