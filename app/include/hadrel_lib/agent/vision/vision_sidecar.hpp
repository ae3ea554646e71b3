// The vision side-car: describes the images of one request with a model that
// reads images, for a run whose own model does not. It plans its candidates,
// sends one prompt per attempt under the run's permit pool (3 vision calls
// per run at once) and the first-output watchdog, checks the JSON answer and
// hands back evidence text, an explaining message, or "primary_is_vision".
// Failures never escape: every path ends in an outcome.
//
// Calls run on the asynchronous runtime; the permit pools and the time-out
// memory are process-wide, each behind its own short lock.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <hadrel_agent_core/model/model_client.hpp>
#include <hadrel_lib/agent/run/vision_watchdog.hpp>
#include <hadrel_lib/agent/vision/host_vision_overlay.hpp>
#include <hadrel_lib/agent/vision/vision_prompts.hpp>
#include <hadrel_lib/agent/vision/vision_run_cache.hpp>

namespace hadrel::app::agent_vision {

inline constexpr std::string_view kPrimaryIsVision = "primary_is_vision";
inline constexpr std::string_view kNoImagesForVision =
    "没有可送入视觉通道的图片。请发更清晰的图：当前图片过小（缩略图或损坏），无法可靠识别。请用原分辨率截图或更大原图，不要根据模糊缩略图猜测。";
inline constexpr std::string_view kOverlayOwnsBatch = "宿主视觉覆盖已接管看图路线";
inline constexpr std::string_view kNoVisionModelAttempted = "没有可用的视觉模型。请换支持 vision 的主模型。";
inline constexpr std::size_t kVisionPermitsPerRun = 3;

// A caller's completion port: asked before a cached outcome is reused, and
// answering every attempt in place of the model client.
class VisionCompletionPort : public agent_run::HostVisionPort {
 public:
  enum class Reuse : std::uint8_t { use, fresh };
  virtual boost::asio::awaitable<std::expected<Reuse, std::string>> reuse_check(agent_run::HostVisionRequest request) = 0;
};

struct VisionSidecarRequest {
  std::vector<llm::LlmContentPart> images;
  std::string question;
  std::string locale;
  VisionSource source = VisionSource::user;
  bool review = false;
  bool batch = false;
  agent_core::ModelSelection selection;  // the run's
  std::set<std::string> multimodal_profiles;
  std::vector<agent_core::ModelSelection> legacy_fallbacks;
  std::optional<std::string> run_key;
  std::optional<std::string> second_id;
  std::optional<std::string> reference_a;
  std::optional<std::string> reference_b;
  llm::HeaderList extra_headers;  // sent to the run's own provider only
  std::shared_ptr<VisionCompletionPort> port;
  std::shared_ptr<agent_core::LlmModelClient> client;
  util::CancellationToken cancel;
  HostVisionOverlayLookup overlays;  // empty: no overlay
  std::optional<std::chrono::milliseconds> first_chunk_limit;  // none: from the environment
  std::chrono::milliseconds wind_down = agent_run::kVisionWindDown;
};

// A text for the caller instead of evidence; `code` "cancelled" for a cancellation.
struct VisionMessageOutcome {
  std::string text;
  std::optional<std::string> code;
  std::vector<VisionFailedAttempt> attempts;
};

using VisionSidecarOutcome = std::variant<VisionEvidenceOutcome, VisionMessageOutcome>;

boost::asio::awaitable<VisionSidecarOutcome> run_vision_sidecar(VisionSidecarRequest request);

// Cancellation-like failures end a call at once.
bool is_cancellation_like(std::string_view code, std::string_view message);
// Failures that put the model into the time-out memory.
bool is_timeout_failure(std::string_view code, std::string_view message);
// "图片尚未读取成功：" and the message (and "\n诊断：" with a detail that differs).
std::string vision_failure_text(std::string_view message, const std::optional<std::string>& detail);

// The time-out memory of the process: models are keyed provider, NUL, model.
void remember_vision_timeout(std::string_view provider_id, std::string_view model_id);
bool vision_timed_out_before(std::string_view provider_id, std::string_view model_id);
// Timed-out candidates move behind the others, each group in order.
std::vector<VisionCandidate> order_by_timeouts(std::vector<VisionCandidate> plan);

}  // namespace hadrel::app::agent_vision
