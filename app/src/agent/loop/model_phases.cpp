#include <hadrel_lib/agent/loop/model_phases.hpp>

#include <algorithm>

#include <hadrel_agent_core/context/image_inputs.hpp>
#include <hadrel_agent_core/model/model_selection.hpp>
#include <hadrel_agent_core/shell/output_budget.hpp>
#include <hadrel_agent_runtime/run_event.hpp>
#include <hadrel_agent_runtime/run_event_sink.hpp>
#include <hadrel_device/model_profiles.hpp>
#include <hadrel_lib/agent/loop/planning_settlement.hpp>
#include <hadrel_lib/agent/run/params.hpp>
#include <hadrel_lib/agent/setup/model_resolution.hpp>
#include <hadrel_lib/agent/vision/vision_models.hpp>
#include <hadrel_lib/agent/vision/vision_routing.hpp>
#include <hadrel_util/text.hpp>

namespace hadrel::app::agent_loop {
namespace model_phases_detail {

class NoDecisions final : public ModelPhaseDecisionSource {
 public:
  void take_run_decision() override {}
  std::optional<ModelPhaseDecision> run_decision() override { return std::nullopt; }
  void mark_applied() override {}
};

std::uint64_t tool_output_budget_for(std::uint64_t window, std::string_view provider_id, std::string_view model_id) {
  const std::string key = std::string(provider_id) + "/" + std::string(model_id);
  return agent_core::resolve_tool_output_budget(window, std::nullopt, std::nullopt, key, nullptr);
}

bool has_images(LoopState& state, const ModelPhaseState& phases) {
  if (phases.images_present) return true;
  if (state.task && !state.task->pending_images.empty()) return true;
  return state.vision && !state.vision->pending_images.empty();
}

bool primary_reads_images(LoopState& state) {
  const agent_core::ModelSelection& primary = state.candidates.front();
  return agent_vision::model_reads_images(primary.model_id, primary,
                                          agent_vision::vision_state(state).multimodal_profiles);
}

// Planning has settled far enough for the execute model.
bool planning_settled(const ModelPhaseState& phases) {
  if (!phases.planning) return false;
  const types::PlanningState planning = phases.planning->clone().state;
  return planning == types::PlanningState::ready || planning == types::PlanningState::executing ||
         planning == types::PlanningState::skipped;
}

void emit_auto_phase(LoopState& state, std::string_view phase, std::string_view step, const std::string& model_id) {
  auto sink = state.sink();
  if (!sink) return;
  sink->emit(agent_runtime::RunPhaseEvent{state.run_id(), std::string(phase),
                                          "auto_phase=" + std::string(step) + ";model=" + model_id, model_id});
}

void route_automatic(LoopState& state, const std::string& model_id) {
  for (auto& route : state.candidates) {
    if (agent_core::is_brantle_selection(route)) route.model_id = model_id;
  }
}

// True when the visual phase settled this sample.
bool visual_phase(LoopState& state, ModelPhaseState& phases) {
  const bool images = has_images(state, phases);
  if (!images || phases.execute_phase_active || state.candidates.empty()) return false;
  if (primary_reads_images(state)) {
    phases.phase_applied = true;
    return true;
  }
  if (!phases.visual_model_id || device::is_auto_model_id(*phases.visual_model_id)) return false;
  const agent_core::ModelSelection& primary = state.candidates.front();
  if (!agent_core::is_brantle_selection(primary)) return false;
  phases.phase_applied = true;
  const std::string visual = *phases.visual_model_id;
  // A visual model the profiles do not mark as reading images is moved to once, not at every sample.
  if (primary.model_id == visual) return true;
  const std::string provider_id = primary.provider_id;
  route_automatic(state, visual);
  phases.tool_output_cap =
      phase_output_cap(phases.tool_output_cap, route_context_window(phases, visual), provider_id, visual);
  emit_auto_phase(state, "auto_visual", "visual", visual);
  return true;
}

// True when the decision phase settled this sample.
bool decision_phase(LoopState& state, ModelPhaseState& phases) {
  const auto decision = phases.decisions ? phases.decisions->run_decision() : std::nullopt;
  if (!decision || decision->shadow || decision->route == TierRoute::Keep) return false;
  const std::uint32_t turns = state.task ? state.task->budget_tracker.turns : 0;
  if (turns > 1 && !decision->applied) return false;
  phases.decisions->mark_applied();
  if (decision->strong_model_id.empty() || decision->regular_model_id.empty()) return false;
  const bool plan_mode = state.run_mode() == "plan";
  const auto move_to = [&](const std::string& model_id, std::string_view phase, std::string_view word) {
    if (!route_model_for_phase(state, phases, model_id)) return;
    if (auto sink = state.sink()) emit_model_phase(*sink, state.run_id(), phase, word, model_id);
  };
  switch (decision->route) {
    case TierRoute::FastNow:
      if (plan_mode) return false;
      move_to(decision->regular_model_id, "auto_execute", "fast_now");
      phases.phase_applied = true;
      return true;
    case TierRoute::PlanFirst:
      if (!plan_mode && planning_settled(phases)) {
        move_to(decision->regular_model_id, "auto_execute", "plan_first");
        phases.phase_applied = true;
        return true;
      }
      if (!phases.phase_applied) move_to(decision->strong_model_id, "planning", "plan_first");
      return true;
    case TierRoute::StrongNow:
      move_to(decision->strong_model_id, "auto_execute", "strong_now");
      phases.phase_applied = true;
      return true;
    case TierRoute::Keep:
      break;
  }
  return false;
}

void execute_phase(LoopState& state, ModelPhaseState& phases) {
  if (state.run_mode() == "plan" || phases.execute_phase_active || phases.phase_applied) return;
  if (!phases.execute_model_id || state.candidates.empty()) return;
  const std::string model_id(util::trim_unicode(*phases.execute_model_id));
  if (model_id.empty() || !planning_settled(phases)) return;
  route_automatic(state, model_id);
  state.candidates.front().model_id = model_id;
  phases.phase_applied = true;
  emit_auto_phase(state, "auto_execute", "execute", model_id);
}

}  // namespace model_phases_detail

std::shared_ptr<ModelPhaseDecisionSource> no_model_phase_decisions() {
  return std::make_shared<model_phases_detail::NoDecisions>();
}

std::shared_ptr<ModelPhaseState> make_model_phase_state(const agent_run::RunParams& params,
                                                        std::uint64_t tool_output_cap,
                                                        std::shared_ptr<const SharedPlanningRecord> planning) {
  auto phases = std::make_shared<ModelPhaseState>();
  const auto* details = static_cast<const agent_setup::RunModelDetails*>(params.model_details.get());
  if (details) {
    phases->visual_model_id = details->preferred_vision;
    phases->execute_model_id = details->auto_secondary;
    if (params.context_window != 0 && !details->provider.model.empty()) {
      phases->context_windows[details->provider.model] = params.context_window;
    }
  }
  for (const auto& [model_id, window] : params.model_context_windows) {
    if (window != 0) phases->context_windows.emplace(model_id, window);
  }
  if (params.attachments) {
    phases->images_present = std::any_of(params.attachments->begin(), params.attachments->end(),
                                         [](const repos::Attachment& a) { return agent_core::is_image_attachment(a); });
  }
  // Without the tool set's figure the cap starts at the budget of the run's own window.
  if (tool_output_cap == 0) {
    tool_output_cap = details ? model_phases_detail::tool_output_budget_for(params.context_window, details->provider.id,
                                                                           details->provider.model)
                              : agent_core::kToolOutputBudgetWithoutWindow;
  }
  phases->tool_output_cap = tool_output_cap;
  phases->planning = std::move(planning);
  return phases;
}

std::optional<std::uint64_t> route_context_window(const ModelPhaseState& phases, std::string_view model_id) {
  const auto it = phases.context_windows.find(std::string(model_id));
  if (it == phases.context_windows.end() || it->second == 0) return std::nullopt;
  return it->second;
}

std::uint64_t phase_output_cap(std::uint64_t current, std::optional<std::uint64_t> window,
                               std::string_view provider_id, std::string_view model_id) {
  if (!window) return std::min(current, kPhaseCapWithoutWindow);
  const std::uint64_t share = std::clamp<std::uint64_t>(*window * 45 / 100, kPhaseCapFloor, kPhaseCapCeiling);
  const std::uint64_t budget = model_phases_detail::tool_output_budget_for(*window, provider_id, model_id);
  return std::min({current, budget, share});
}

bool route_model_for_phase(LoopState& state, ModelPhaseState& phases, std::string_view model_id) {
  if (state.candidates.empty() || state.candidates.front().model_id == model_id) return false;
  if (std::none_of(state.candidates.begin(), state.candidates.end(),
                   [](const agent_core::ModelSelection& route) { return agent_core::is_brantle_selection(route); })) {
    return false;
  }
  const std::string id(model_id);
  model_phases_detail::route_automatic(state, id);
  if (const auto window = route_context_window(phases, id)) {
    phases.tool_output_cap =
        phase_output_cap(phases.tool_output_cap, window, state.candidates.front().provider_id, id);
  }
  return true;
}

void emit_model_phase(agent_runtime::RunEventSink& sink, std::string_view run_id, std::string_view phase,
                      std::string_view decision, std::string_view model_id) {
  sink.emit(agent_runtime::RunPhaseEvent{std::string(run_id), std::string(phase),
                                         "decision_phase=" + std::string(decision) + ";model=" + std::string(model_id),
                                         std::string(model_id)});
}

void apply_model_phases(LoopState& state) {
  namespace d = model_phases_detail;
  if (!state.phases || state.phases->routing_off) return;
  ModelPhaseState& phases = *state.phases;
  if ((phases.visual_model_id || phases.execute_model_id) && d::visual_phase(state, phases)) return;
  if (phases.decisions) phases.decisions->take_run_decision();
  if (!phases.execute_phase_active && d::decision_phase(state, phases)) return;
  d::execute_phase(state, phases);
}

void tighten_output_cap(LoopState& state) {
  if (!state.phases || state.candidates.empty()) return;
  ModelPhaseState& phases = *state.phases;
  const agent_core::ModelSelection& primary = state.candidates.front();
  const auto window = route_context_window(phases, primary.model_id);
  if (!window) return;
  const std::uint64_t budget = model_phases_detail::tool_output_budget_for(*window, primary.provider_id, primary.model_id);
  phases.tool_output_cap = std::min({*window, budget, phases.tool_output_cap});
}

boost::asio::awaitable<std::optional<SampleOutcome>> model_phase_step(LoopState& state) {
  apply_model_phases(state);
  tighten_output_cap(state);
  co_return std::nullopt;
}

}  // namespace hadrel::app::agent_loop
