// The desktop shell's vision overlay of a run, as the vision paths see it: a
// snapshot that can take over which model reads the run's images (or stop
// the reading), looked up per run and provider. The host overlays that
// install snapshots are not part of this build: the lookup port stays empty
// and every run goes without an overlay. Snapshots are immutable; the
// cancellation token is safe for concurrent use.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <hadrel_agent_core/model/model_selection.hpp>
#include <hadrel_util/cancellation_token.hpp>

namespace hadrel::app::agent_vision {

inline constexpr std::string_view kHostVisionCancelled = "HOST_VISION_CANCELLED";

// What an overlay decides for the run's images.
struct HostVisionDecision {
  enum class Kind : std::uint8_t { none, message, route };
  Kind kind = Kind::none;
  std::string text;                     // message
  agent_core::ModelSelection selection;  // route
};

struct HostVisionOverlay {
  std::string provider_id;
  std::map<std::string, bool> models;  // model id → accepts images
  std::string code;                     // the prefix of the image-rejection code
  util::CancellationToken cancel;
  std::optional<std::string> cancel_text;
  // The overlay's decision for the run's model selection; empty: no takeover.
  std::function<HostVisionDecision(const agent_core::ModelSelection&)> decide;
};

// Run key and provider id → the overlay installed for them.
using HostVisionOverlayLookup =
    std::function<std::shared_ptr<const HostVisionOverlay>(std::string_view run_key, std::string_view provider_id)>;

// The message of a cancelled overlay: its own text, else "HOST_VISION_CANCELLED".
std::string host_vision_cancel_text(const HostVisionOverlay* overlay);

// The decision, or a message when the overlay is already cancelled.
HostVisionDecision host_vision_overlay_decision(const HostVisionOverlay& overlay,
                                                const agent_core::ModelSelection& run_selection);

}  // namespace hadrel::app::agent_vision
