// Images on their way into a model request. A model that reads images gets
// them as image parts (the user's attachments by the request build, the
// pending workspace images as extra user messages); a model that does not
// gets the vision side-car's description as a user message, or a plain note
// that it cannot see them. Also the side-car step around that call: the
// change check by fingerprint, the start event, the call under the run's
// cancellation, and the usage row of the vision model.
//
// The vision state belongs to the run's loop (REQUIRES external synchronization).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <hadrel_lib/agent/loop/loop_state.hpp>
#include <hadrel_lib/agent/vision/request_images.hpp>
#include <hadrel_lib/agent/vision/vision_sidecar.hpp>

namespace hadrel::core {
class CoreConnection;
}  // namespace hadrel::core

namespace hadrel::app::agent_vision {

inline constexpr std::string_view kUserImagesAsPathsNote =
    "[系统] 当前模型未声明可靠的图片输入能力；用户图片附件仅作为路径文本提供。需要理解画面可用 inspect_image（query 可选），或切换支持 vision 的模型。";
inline constexpr std::string_view kSidecarOffNote =
    "[系统] 当前模型未声明可靠的图片输入能力，且视觉预理解已关闭。工作区图片没有进入视觉通道；不要把 read_file 回执当已看图。抽字用 ocr，或开启 sidecar / 换 vision 模型。";
inline constexpr std::string_view kToolImagesUnparsedNote =
    "[系统] 当前模型未声明可靠的图片输入能力；本轮工作区图片/工具视觉证据未能预解析。不要把 read_file 的二进制当画面；可用 inspect_image（query 可选）看图，抽字用 ocr，或换支持 vision 的模型。";
inline constexpr std::string_view kNoImageInputPrefix = "[系统] 当前模型未声明可靠的图片输入能力；";

// What identifies the side-car's input besides its fingerprint.
struct VisionKeys {
  std::uint8_t flag = 0;
  std::optional<std::string> text;
  std::map<std::string, std::string> values;
  bool operator==(const VisionKeys&) const = default;
};

using VisionFingerprint = std::array<std::uint8_t, 32>;

struct VisionRunState {
  std::optional<VisionFingerprint> fingerprint;
  VisionKeys keys;
  bool started = false;
  std::optional<VisionEvidenceOutcome> cached_user;  // the side-car's result for the current input
  bool user_notice_given = false;
  bool sidecar_used = false;
  std::vector<PendingImage> pending_images;  // queued by tools for the next request
  std::optional<bool> sidecar_enabled;       // read from the system settings once per run
  std::shared_ptr<VisionRunCache> run_cache;
  std::set<std::string> multimodal_profiles;
};

// SHA-256 of the compact JSON of the record; none for a null record.
std::optional<VisionFingerprint> vision_input_fingerprint(const nlohmann::ordered_json& record);
bool fingerprints_differ(const std::optional<VisionFingerprint>& a, const std::optional<VisionFingerprint>& b);
bool vision_keys_differ(const VisionKeys& a, const VisionKeys& b);

// The change check: a missing fingerprint resets the cached results; a
// changed one resets them and is stored. True when the start event is due
// (once per vision state).
bool vision_input_changed_start_due(VisionRunState& state, const std::optional<VisionFingerprint>& fingerprint,
                                    const VisionKeys& keys);

// "vision_sidecar", "source=user;state=started".
void emit_vision_sidecar_started(agent_runtime::RunEventSink& sink, const std::string& run_id);

// One usage row unless the usage says nothing; a failure is only logged.
boost::asio::awaitable<void> record_vision_llm_usage(std::shared_ptr<core::CoreConnection> store, std::string model_id,
                                                     std::optional<llm::LlmUsage> usage, std::string session_id,
                                                     std::string run_id);
bool vision_usage_recordable(const std::optional<llm::LlmUsage>& usage) noexcept;

// The vision state of the loop, created on first use.
VisionRunState& vision_state(agent_loop::LoopState& state);

// Whether the request's model takes image parts.
bool request_accepts_images(agent_loop::LoopState& state);

// Images for the request after its messages were built; a value ends the step.
boost::asio::awaitable<std::optional<agent_loop::SampleOutcome>> route_request_images(
    agent_loop::LoopState& state, std::vector<llm::LlmMessage>& messages);

}  // namespace hadrel::app::agent_vision
