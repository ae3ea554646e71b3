#include <hadrel_lib/agent/loop/model_phases.hpp>

#include <algorithm>

#include <hadrel_agent_core/context/image_inputs.hpp>
#include <hadrel_agent_core/model/model_selection.hpp>
#include <hadrel_agent_core/shell/output_budget.hpp>
#include <hadrel_agent_runtime/run_event.hpp>
#include <hadrel_agent_runtime/run_event_sink.hpp>
#include <hadrel_device/model_profiles.hpp>
#include <hadrel_lib/agent/korrin/decision_advice.hpp>
#include <hadrel_lib/agent/loop/planning_settlement.hpp>
#include <hadrel_lib/agent/run/params.hpp>
#include <hadrel_lib/agent/setup/model_resolution.hpp>
#include <hadrel_lib/agent/vision/vision_models.hpp>
#include <hadrel_lib/agent/vision/vision_routing.hpp>
#include <hadrel_util/text.hpp>

namespace hadrel::app::agent_loop {
namespace model_phases_detail {

class KorrinDecisions final : public ModelPhaseDecisionSource {
 public:
  explicit KorrinDecisions(std::string run_id) : run_id_(std::move(run_id)) {}
  std::optional<agent_korrin::DecisionRecord> run_decision() override {
    return agent_korrin::read_run_decision(run_id_);
  }
  void mark_applied() override {
    agent_korrin::KorrinDecisionStore::instance().update(
        run_id_, [](agent_korrin::DecisionRecord& record) { record.applied = true; });
  }

 private:
  std::string run_id_;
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

bool routed_automatically(const agent_core::ModelSelection& route) { return agent_core::is_brantle_selection(route); }

void route_automatic(LoopState& state, const std::string& model_id) {
  for (auto& route : state.candidates) {
    if (routed_automatically(route)) route.model_id = model_id;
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
  if (!routed_automatically(primary)) return false;
  phases.phase_applied = true;
  const std::string visual = *phases.visual_model_id;
  // A visual model the profiles do not mark as reading images is moved to once, not at every sample.
  if (primary.model_id == visual) return true;
  const auto window = route_context_window(phases, visual);
  agent_korrin::RouteBudget budget{phases.tool_output_cap, phases.tool_output_cap};
  agent_korrin::switch_route_model(state.candidates, budget, visual, window);
  phases.tool_output_cap = window ? budget.budget : std::min(budget.budget, kPhaseCapWithoutWindow);
  emit_auto_phase(state, "auto_visual", "visual", visual);
  return true;
}

// True when the decision phase settled this sample.
bool decision_phase(LoopState& state, ModelPhaseState& phases) {
  const auto decision = phases.decisions ? phases.decisions->run_decision() : std::nullopt;
  if (!decision || decision->shadow || decision->route == agent_korrin::TierRoute::Keep) return false;
  const std::uint32_t turns = state.task ? state.task->budget_tracker.turns : 0;
  if (turns > 1 && !decision->applied) return false;
  phases.decisions->mark_applied();
  if (decision->strong_model.empty() || decision->regular_model.empty()) return false;
  const bool plan_mode = state.run_mode() == "plan";
  const auto move_to = [&](const std::string& model_id, std::string_view phase, std::string_view word) {
    if (!route_model_for_phase(state, phases, model_id)) return;
    if (auto sink = state.sink()) agent_korrin::announce_decision_phase(*sink, state.run_id(), phase, word, model_id);
  };
  switch (decision->route) {
    case agent_korrin::TierRoute::FastNow:
      if (plan_mode) return false;
      move_to(decision->regular_model, "auto_execute", "fast_now");
      phases.phase_applied = true;
      return true;
    case agent_korrin::TierRoute::PlanFirst:
      if (!plan_mode && planning_settled(phases)) {
        move_to(decision->regular_model, "auto_execute", "plan_first");
        phases.phase_applied = true;
        return true;
      }
      if (!phases.phase_applied) move_to(decision->strong_model, "planning", "plan_first");
      return true;
    case agent_korrin::TierRoute::StrongNow:
      move_to(decision->strong_model, "auto_execute", "strong_now");
      phases.phase_applied = true;
      return true;
    case agent_korrin::TierRoute::Keep:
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

std::shared_ptr<ModelPhaseDecisionSource> korrin_phase_decisions(std::string run_id) {
  return std::make_shared<model_phases_detail::KorrinDecisions>(std::move(run_id));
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
  phases->decisions = korrin_phase_decisions(params.run_id);
  phases->planning = std::move(planning);
  return phases;
}

std::optional<std::uint64_t> route_context_window(const ModelPhaseState& phases, std::string_view model_id) {
  const auto it = phases.context_windows.find(std::string(model_id));
  if (it == phases.context_windows.end() || it->second == 0) return std::nullopt;
  return it->second;
}

bool route_model_for_phase(LoopState& state, ModelPhaseState& phases, std::string_view model_id) {
  if (std::none_of(state.candidates.begin(), state.candidates.end(), model_phases_detail::routed_automatically)) {
    return false;
  }
  agent_korrin::RouteBudget budget{phases.tool_output_cap, phases.tool_output_cap};
  if (!agent_korrin::switch_route_model(state.candidates, budget, model_id, route_context_window(phases, model_id))) {
    return false;
  }
  phases.tool_output_cap = budget.budget;
  return true;
}

void apply_model_phases(LoopState& state) {
  namespace d = model_phases_detail;
  if (!state.phases || state.phases->routing_off) return;
  ModelPhaseState& phases = *state.phases;
  if ((phases.visual_model_id || phases.execute_model_id) && d::visual_phase(state, phases)) return;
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

void model_phase_step(LoopState& state) {
  apply_model_phases(state);
  tighten_output_cap(state);
}

}  // namespace hadrel::app::agent_loop
