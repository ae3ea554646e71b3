// Which models read images and which ones the vision side-car may ask: the
// capability of a model from its provider's capability records and the
// model profiles, and the ordered candidate plan of a side-car call. Pure;
// thread-safe.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <hadrel_agent_core/model/model_selection.hpp>

namespace hadrel::app::agent_vision {

enum class VisionPlanSource : std::uint8_t { primary = 0, provider_pool = 1, legacy_fallback = 2 };
std::string_view vision_plan_source_label(VisionPlanSource source) noexcept;

struct VisionCandidate {
  agent_core::ModelSelection selection;
  VisionPlanSource source = VisionPlanSource::primary;
};

inline constexpr std::string_view kNoVisionModelInPlan =
    "当前供应商没有可用的看图模型。请在 Tolvane 配置可用的多模态模型。";

// True when the provider's capability record of the model marks it
// multimodal (or lists an image or vision capability or input), or its
// profile does; never for automatic model ids.
bool model_reads_images(std::string_view model_id, const agent_core::ModelSelection& selection,
                        const std::set<std::string>& multimodal_profiles);

// The run's own model when it reads images; else the image-capable models of
// the provider ("provider_pool") and then the legacy fall-backs; at most 3.
// The message above when there is none.
std::variant<std::vector<VisionCandidate>, std::string> vision_candidate_plan(
    const agent_core::ModelSelection& run_selection, const std::set<std::string>& multimodal_profiles,
    const std::vector<agent_core::ModelSelection>& legacy_fallbacks);

}  // namespace hadrel::app::agent_vision
