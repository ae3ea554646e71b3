#include <hadrel_lib/agent/vision/vision_models.hpp>

#include <algorithm>

#include <nlohmann/json.hpp>

#include <hadrel_lib/agent/vision/host_vision_overlay.hpp>
#include <hadrel_util/text.hpp>

namespace hadrel::app::agent_vision {
namespace {

bool is_automatic(std::string_view id) {
  const std::string lower = util::ascii_lower(util::trim_ascii(id));
  return lower.empty() || lower == "__auto__" || lower == "auto" || lower == "brantle-auto";
}

bool names_images(const nlohmann::json& list) {
  if (!list.is_array()) return false;
  return std::any_of(list.begin(), list.end(), [](const nlohmann::json& item) {
    if (!item.is_string()) return false;
    const std::string word = util::ascii_lower(item.get<std::string>());
    return word == "image" || word == "vision" || word == "images";
  });
}

// The provider's model ids in order: its offered models, then those of its capability records.
std::vector<std::string> provider_models(const agent_core::ModelSelection& selection) {
  std::vector<std::string> ids = selection.models;
  const auto add = [&ids](const std::string& id) {
    if (!id.empty() && std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  };
  add(selection.model_id);
  for (const auto& id : selection.provider.models) add(id);
  if (selection.provider.model_caps.is_array()) {
    for (const auto& cap : selection.provider.model_caps) {
      if (cap.is_object() && cap.contains("id") && cap["id"].is_string()) add(cap["id"].get<std::string>());
    }
  }
  return ids;
}

}  // namespace

std::string_view vision_plan_source_label(VisionPlanSource source) noexcept {
  switch (source) {
    case VisionPlanSource::primary:
      return "primary";
    case VisionPlanSource::provider_pool:
      return "provider_pool";
    case VisionPlanSource::legacy_fallback:
      break;
  }
  return "legacy_fallback";
}

bool model_reads_images(std::string_view model_id, const agent_core::ModelSelection& selection,
                        const std::set<std::string>& multimodal_profiles) {
  if (is_automatic(model_id)) return false;
  const nlohmann::json& caps = selection.provider.model_caps;
  if (caps.is_array()) {
    for (const auto& cap : caps) {
      if (!cap.is_object() || cap.value("id", std::string()) != model_id) continue;
      if (cap.value("multimodal", false)) return true;
      if (cap.contains("capabilities") && names_images(cap["capabilities"])) return true;
      if (cap.contains("inputModalities") && names_images(cap["inputModalities"])) return true;
    }
  }
  return multimodal_profiles.contains(std::string(model_id));
}

std::variant<std::vector<VisionCandidate>, std::string> vision_candidate_plan(
    const agent_core::ModelSelection& run_selection, const std::set<std::string>& multimodal_profiles,
    const std::vector<agent_core::ModelSelection>& legacy_fallbacks) {
  constexpr std::size_t kMaxCandidates = 3;
  std::vector<VisionCandidate> plan;
  if (model_reads_images(run_selection.model_id, run_selection, multimodal_profiles)) {
    plan.push_back({run_selection, VisionPlanSource::primary});
    return plan;
  }
  for (const auto& id : provider_models(run_selection)) {
    if (plan.size() == kMaxCandidates) break;
    if (id == run_selection.model_id || !model_reads_images(id, run_selection, multimodal_profiles)) continue;
    agent_core::ModelSelection candidate = run_selection;
    candidate.model_id = id;
    plan.push_back({std::move(candidate), VisionPlanSource::provider_pool});
  }
  for (const auto& fallback : legacy_fallbacks) {
    if (plan.size() == kMaxCandidates) break;
    plan.push_back({fallback, VisionPlanSource::legacy_fallback});
  }
  if (plan.empty()) return std::string(kNoVisionModelInPlan);
  return plan;
}

std::string host_vision_cancel_text(const HostVisionOverlay* overlay) {
  if (overlay && overlay->cancel_text && !overlay->cancel_text->empty()) return *overlay->cancel_text;
  return std::string(kHostVisionCancelled);
}

HostVisionDecision host_vision_overlay_decision(const HostVisionOverlay& overlay,
                                                const agent_core::ModelSelection& run_selection) {
  if (overlay.cancel.is_cancelled()) return {HostVisionDecision::Kind::message, host_vision_cancel_text(&overlay), {}};
  if (!overlay.decide) return {};
  return overlay.decide(run_selection);
}

}  // namespace hadrel::app::agent_vision
