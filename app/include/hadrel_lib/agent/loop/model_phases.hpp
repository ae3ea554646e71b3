// Automatic model phases: a run whose routes go through the AI-content
// service moves between models while it works — to its visual model while
// images are in play, to the tier the run's decision record chose, and to
// its execute-phase model once planning has settled. Each sample step checks
// this before its request is assembled, rewrites the model of the
// automatically routed routes, tightens the run's tool-output cap for the new
// model and announces the move with `run_phase`.
//
// ModelPhaseState belongs to the run's loop (REQUIRES external synchronization).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <hadrel_lib/agent/korrin/decision_record.hpp>
#include <hadrel_lib/agent/loop/loop_state.hpp>

namespace hadrel::app::agent_run {
struct RunParams;
}

namespace hadrel::app::agent_loop {

class SharedPlanningRecord;

inline constexpr std::uint64_t kPhaseCapWithoutWindow = 64000;

// The run's Korrin decision as the phases see it. Safe for concurrent use.
class ModelPhaseDecisionSource {
 public:
  virtual ~ModelPhaseDecisionSource() = default;
  // The run's record, looked up under the store's lock; none without one.
  virtual std::optional<agent_korrin::DecisionRecord> run_decision() = 0;
  virtual void mark_applied() = 0;
};

// The run's record in the process-wide decision store. The sampling step's
// advice pick-up has moved a finished decision into the store before the
// phases look.
std::shared_ptr<ModelPhaseDecisionSource> korrin_phase_decisions(std::string run_id);

// What the phases keep and read of a run.
struct ModelPhaseState {
  bool phase_applied = false;  // a phase move was applied or found unnecessary
  bool routing_off = false;
  bool execute_phase_active = false;
  bool images_present = false;  // the run started with images
  std::uint64_t tool_output_cap = 0;
  std::optional<std::string> visual_model_id;
  std::optional<std::string> execute_model_id;
  std::shared_ptr<ModelPhaseDecisionSource> decisions;  // none: the run has no decision
  std::shared_ptr<const SharedPlanningRecord> planning;  // none: planning never settles
  std::map<std::string, std::uint64_t> context_windows;  // the run configuration's, by model id
};

// The phase state of a run: its visual and execute-phase models from the
// model resolution, whether it starts with images, its configured context
// windows and tool-output cap, and the planning record it settles.
std::shared_ptr<ModelPhaseState> make_model_phase_state(const agent_run::RunParams& params,
                                                        std::uint64_t tool_output_cap,
                                                        std::shared_ptr<const SharedPlanningRecord> planning);

// The context window the run configuration knows for the model; none when unknown.
std::optional<std::uint64_t> route_context_window(const ModelPhaseState& phases, std::string_view model_id);

// Moves the automatically routed routes (and the primary) to the model and
// tightens the cap for its window (unchanged when the window is unknown);
// false, changing nothing, when the primary route already uses it or no route
// is automatically routed.
bool route_model_for_phase(LoopState& state, ModelPhaseState& phases, std::string_view model_id);

// The phase decision of one sample step.
void apply_model_phases(LoopState& state);
// The cap for the primary route's model, when its window is known.
void tighten_output_cap(LoopState& state);

// Both, in that order: the sampling step's call before its request is assembled.
void model_phase_step(LoopState& state);

}  // namespace hadrel::app::agent_loop
