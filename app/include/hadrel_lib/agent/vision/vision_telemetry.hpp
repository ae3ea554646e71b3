// What the vision side-car reports: one generation record per attempt and one
// runtime observation per reuse of run-scoped evidence, through the
// process-wide generation and observation sinks. A call without both run
// identity strings reports nothing. Fire-and-forget; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <hadrel_lib/agent/vision/vision_prompts.hpp>
#include <hadrel_llm/llm_types.hpp>

namespace hadrel::app::agent_vision {

// The failure of an attempt as its record states it.
struct VisionAttemptFailure {
  std::string stage;  // "request", "first_output_wait", "empty_response", "response_schema"
  std::string code;
  bool retryable = false;
  std::string scope;  // "unknown", "model", "provider", "account"
  std::string text;   // the attempt's failure text
};

struct VisionAttemptReport {
  std::optional<std::string> run_key;
  std::optional<std::string> second_id;
  std::string provider_id;
  std::string model_id;
  std::uint64_t latency_ms = 0;
  nlohmann::json timing = nlohmann::json::object();
  std::optional<std::string> answer;  // the model's raw text, when it produced one
  std::string question;               // as sent
  VisionSource source = VisionSource::user;
  VisionMode mode = VisionMode::understand;
  std::size_t image_count = 0;
  std::size_t attempt = 1;   // 1-based
  std::size_t attempts = 1;  // candidates in the plan
  bool will_fallback = false;
  std::string vision_source;  // "primary", "provider_pool", "legacy_fallback"
  nlohmann::ordered_json images = nlohmann::ordered_json::array();
  std::uint64_t queue_wait_ms = 0;
  std::uint64_t first_chunk_timeout_ms = 0;
  std::optional<VisionAttemptFailure> failure;
  std::vector<nlohmann::json> http_attempts;
};

void record_vision_attempt(const VisionAttemptReport& report);

void record_vision_evidence_reuse(const std::optional<std::string>& run_key, const std::optional<std::string>& second_id,
                                  const std::string& provider_id, const std::string& model_id, VisionSource source,
                                  VisionMode mode, std::size_t image_count);

// A base64 data-URL image part as {mimeType, bytes, encodedBytes, width,
// height, detail, sha256}; none for any other part.
std::optional<nlohmann::ordered_json> describe_image_part(const llm::LlmContentPart& part);
// The described parts, in order.
nlohmann::ordered_json describe_image_parts(const std::vector<llm::LlmContentPart>& parts);

}  // namespace hadrel::app::agent_vision
