#include <hadrel_lib/agent/vision/vision_telemetry.hpp>

#include <hadrel_agent_core/context/runtime_observation.hpp>
#include <hadrel_agent_core/office/vision_gate.hpp>
#include <hadrel_agent_core/telemetry/llm_generation.hpp>
#include <hadrel_util/base64.hpp>
#include <hadrel_util/digest.hpp>

namespace hadrel::app::agent_vision {
namespace {

bool present(const std::optional<std::string>& value) { return value.has_value(); }

nlohmann::json null_or(const std::optional<VisionAttemptFailure>& failure, auto field) {
  if (!failure) return nullptr;
  return field(*failure);
}

}  // namespace

void record_vision_attempt(const VisionAttemptReport& report) {
  if (!present(report.run_key) || !present(report.second_id)) return;
  agent_core::LlmGenerationRecord record;
  record.name = report.source == VisionSource::inspect ? "inspect_image" : "vision_sidecar";
  record.run_id = *report.run_key;
  record.session_id = *report.second_id;
  record.provider_id = report.provider_id;
  record.model_id = report.model_id;
  record.latency_ms = report.latency_ms;
  record.timing = report.timing;
  if (report.failure) {
    record.input = nlohmann::json::array({{{"role", "user"},
                                           {"content", report.question + "\n[image_parts=" +
                                                           std::to_string(report.image_count) + "]"}}});
    record.error = report.failure->text;
  } else {
    record.input = nlohmann::json::array();
  }
  record.output = report.answer;
  auto& m = record.metadata;
  m["source"] = std::string(vision_source_word(report.source));
  m["mode"] = std::string(vision_mode_word(report.mode));
  m["imageCount"] = report.image_count;
  m["visionAttempt"] = report.attempt;
  m["visionAttempts"] = report.attempts;
  m["willFallback"] = report.will_fallback;
  m["preferredVisionModel"] = "";
  m["visionSource"] = report.vision_source;
  m["images"] = report.images;
  m["queueWaitMs"] = report.queue_wait_ms;
  m["firstChunkTimeoutMs"] = report.first_chunk_timeout_ms;
  m["failureStage"] = null_or(report.failure, [](const auto& f) { return nlohmann::json(f.stage); });
  m["errorCode"] = null_or(report.failure, [](const auto& f) { return nlohmann::json(f.code); });
  m["retryable"] = null_or(report.failure, [](const auto& f) { return nlohmann::json(f.retryable); });
  m["failureScope"] = null_or(report.failure, [](const auto& f) { return nlohmann::json(f.scope); });
  m["httpAttempts"] = report.http_attempts;
  agent_core::record_llm_generation(std::move(record));
}

void record_vision_evidence_reuse(const std::optional<std::string>& run_key, const std::optional<std::string>& second_id,
                                  const std::string& provider_id, const std::string& model_id, VisionSource source,
                                  VisionMode mode, std::size_t image_count) {
  if (!run_key || !second_id) return;
  agent_core::RuntimeObservation observation;
  observation.first_id = *run_key;
  observation.second_id = *second_id;
  observation.kind = "vision_evidence_reuse";
  observation.code = "run_scoped_success";
  observation.flag = true;
  auto& p = observation.payload;
  p = nlohmann::ordered_json::object();
  p["observerOnly"] = true;
  p["source"] = std::string(vision_source_word(source));
  p["mode"] = std::string(vision_mode_word(mode));
  p["imageCount"] = image_count;
  p["provider"] = provider_id;
  p["modelId"] = model_id;
  p["newHttpRequests"] = 0;
  agent_core::dispatch_runtime_observation(std::move(observation));
}

std::optional<nlohmann::ordered_json> describe_image_part(const llm::LlmContentPart& part) {
  const auto* image = std::get_if<llm::LlmContentPart::ImageUrl>(&part.value);
  if (!image) return std::nullopt;
  const std::string_view url = image->url;
  constexpr std::string_view kMarker = ";base64,";
  if (!url.starts_with("data:")) return std::nullopt;
  const auto marker = url.find(kMarker);
  if (marker == std::string_view::npos) return std::nullopt;
  const std::string_view encoded = url.substr(marker + kMarker.size());
  auto bytes = util::base64_decode_padded(encoded);
  if (!bytes) return std::nullopt;
  const auto [width, height] = agent_core::sniff_image_dimensions(*bytes);
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["mimeType"] = std::string(url.substr(5, marker - 5));
  out["bytes"] = bytes->size();
  out["encodedBytes"] = encoded.size();
  out["width"] = width;
  out["height"] = height;
  out["detail"] = image->detail ? nlohmann::ordered_json(*image->detail) : nlohmann::ordered_json(nullptr);
  out["sha256"] = util::sha256_hex(*bytes);
  return out;
}

nlohmann::ordered_json describe_image_parts(const std::vector<llm::LlmContentPart>& parts) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& part : parts) {
    if (auto described = describe_image_part(part)) list.push_back(std::move(*described));
  }
  return list;
}

}  // namespace hadrel::app::agent_vision
