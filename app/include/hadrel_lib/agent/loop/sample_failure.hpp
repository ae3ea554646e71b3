// The small operations around a sampling step's model call that are not the
// error policy itself: keeping the answer a stop cut off as an interrupted
// assistant message, reading the max-mode settings, the host vision overlay
// that a cancelled provider session ends the step with, and the model-changed
// mark. REQUIRES external synchronization (the run's task).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include <hadrel_agent_core/model/model_selection.hpp>
#include <hadrel_lib/agent/loop/loop_state.hpp>
#include <hadrel_lib/agent/loop/max_mode.hpp>
#include <hadrel_lib/agent/run/model_call.hpp>

namespace hadrel::core {
class CoreConnection;
}

namespace hadrel::app::agent_loop {

inline constexpr std::string_view kInterruptedSource = "interrupted";

// Withdraws the streamed answer ("cancel"), stores its text without internal
// blocks as an interrupted assistant message and announces it with
// `message_final` (interrupted). A storage failure is returned as the step's
// failure text ("持久化中断助手消息失败：" and the error), and nothing is
// announced. A blank answer leaves nothing to keep.
boost::asio::awaitable<std::optional<std::string>> persist_interrupted_answer(LoopState& state,
                                                                              std::string partial_text);

// The max-mode keys of the stored system settings (absent keys at their
// defaults); none without a store or when the document cannot be read.
std::optional<MaxModeSettings> read_max_mode_settings(const std::shared_ptr<core::CoreConnection>& store);

// The run's host vision overlay when it belongs to the selection's model and
// its session was cancelled; otherwise none.
const agent_run::HostVisionOverlay* overlay_cancelled_for_model(
    const std::optional<agent_run::HostVisionOverlay>& overlay, const agent_core::ModelSelection& selection);

// Outside the international edition, marks the model changed when the
// selection used differs from the run's by provider or model.
void mark_model_changed(SampleState& sample, bool intl_edition, const agent_core::ModelSelection& used,
                        const agent_core::ModelSelection& run_selection);

}  // namespace hadrel::app::agent_loop
