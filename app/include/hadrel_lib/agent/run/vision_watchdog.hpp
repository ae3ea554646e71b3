// The first-output watchdog of the vision side-car's attempts. A vision model
// that accepts a request and then stays silent must not stall the run: each
// attempt waits for whichever comes first of the request's end, the run's
// cancellation and a first-output limit; once the model has produced any
// meaningful output the limit no longer applies. A stopped attempt gets a
// short wind-down, its result is discarded, and it fails with a coded record
// that tells the side-car to try its next model.
//
// Attempts run on the asynchronous runtime; the output flag is the only state
// shared with the request, and it only goes from clear to set.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <hadrel_agent_core/model/model_client.hpp>
#include <hadrel_agent_core/model/model_selection.hpp>
#include <hadrel_llm/llm_types.hpp>
#include <hadrel_util/cancellation_token.hpp>

namespace hadrel::app::agent_run {

inline constexpr std::string_view kVisionFirstChunkEnv = "HADREL_VISION_FIRST_CHUNK_MS";
inline constexpr std::chrono::milliseconds kVisionFirstChunkDefault{60000};
inline constexpr std::chrono::milliseconds kVisionFirstChunkMin{3000};
inline constexpr std::chrono::milliseconds kVisionWindDown{2000};
inline constexpr std::string_view kVisionFirstOutputTimeoutCode = "vision_first_output_timeout";
inline constexpr std::string_view kVisionCancelledText = "图片检查已取消";

// The limit for a value of HADREL_VISION_FIRST_CHUNK_MS: an unsigned decimal
// (optionally with "+") clamped to 3000..60000 ms; 60000 ms when unset or unreadable.
std::chrono::milliseconds vision_first_chunk_limit_from(std::optional<std::string_view> value);
// Reads the environment.
std::chrono::milliseconds vision_first_chunk_limit();

// Non-blank answer or thinking text, any tool call, non-empty argument text.
bool counts_as_vision_output(const llm::LlmStreamEvent& segment);

using VisionOutputFlag = std::shared_ptr<std::atomic<bool>>;
// The output callback of one attempt: sets the flag on the first segment that
// counts as output; may be called any number of times, from any thread.
llm::LlmEventSink mark_vision_output_seen(VisionOutputFlag flag);

// A model-call failure record: the code, the message, no attempt list and no
// detail, with the retryable flag as given and every other flag clear.
llm::LlmCallError new_model_call_failure(std::string code, std::string message, bool retryable);
// "vision_first_output_timeout", retryable, naming the limit in whole milliseconds.
llm::LlmCallError vision_first_output_timeout(std::chrono::milliseconds limit);
// "cancelled" / "图片检查已取消".
llm::LlmCallError vision_cancelled_failure();

// What the desktop host's vision port receives.
struct HostVisionRequest {
  agent_core::ModelSelection selection;
  std::vector<llm::LlmMessage> messages;  // the one vision message
  std::vector<llm::LlmMessage> context;   // left empty by the side-car
  std::vector<std::pair<std::string, std::string>> images;
  util::CancellationToken stop;
};

// The vision port the desktop host offers when it describes images itself.
class HostVisionPort {
 public:
  virtual ~HostVisionPort() = default;
  virtual boost::asio::awaitable<agent_core::ModelCallResult> vision(HostVisionRequest request,
                                                                     llm::LlmEventSink on_output) = 0;
};

// One attempt's request. On the model-client path the message carries the
// images as its content parts; the image list goes to the host port.
struct VisionRequest {
  std::shared_ptr<agent_core::LlmModelClient> client;
  agent_core::ModelSelection selection;
  llm::LlmMessage message;
  util::CancellationToken stop;  // cancelled by the watchdog to stop the request
  std::vector<std::pair<std::string, std::string>> images;
  llm::LlmEventSink on_output;
  std::shared_ptr<HostVisionPort> host_vision;  // none: the model client is called
  llm::HeaderList headers;                      // extra request headers of the model client's call
};

// The answer of the host port when there is one, else of the model client.
boost::asio::awaitable<agent_core::ModelCallResult> run_vision_request(VisionRequest request);

struct VisionAttemptLimits {
  std::chrono::milliseconds first_output = kVisionFirstChunkDefault;
  std::chrono::milliseconds wind_down = kVisionWindDown;
};

// One attempt under the watchdog: the request's own result, or the
// first-output time-out, or the cancelled record when `run_cancel` fires.
// `request.on_output` is replaced by the attempt's own output callback.
boost::asio::awaitable<agent_core::ModelCallResult> run_vision_sidecar_attempt(VisionRequest request,
                                                                               util::CancellationToken run_cancel,
                                                                               VisionAttemptLimits limits);

}  // namespace hadrel::app::agent_run
