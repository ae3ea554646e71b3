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

#include <boost/asio/awaitable.hpp>

#include <hadrel_lib/agent/loop/loop_state.hpp>

namespace hadrel::agent_runtime {
class RunEventSink;
}

namespace hadrel::app::agent_run {
struct RunParams;
}

namespace hadrel::app::agent_loop {

class SharedPlanningRecord;

inline constexpr std::uint64_t kPhaseCapFloor = 32000;
inline constexpr std::uint64_t kPhaseCapCeiling = 384000;
inline constexpr std::uint64_t kPhaseCapWithoutWindow = 64000;

// The tier route of a run's decision record.
enum class TierRoute : std::uint8_t { Keep = 0, FastNow = 1, PlanFirst = 2, StrongNow = 3 };

// What the phases read of the run's decision record.
struct ModelPhaseDecision {
  TierRoute route = TierRoute::Keep;
  std::string strong_model_id;
  std::string regular_model_id;
  bool shadow = false;
  bool applied = false;
};

// The run's decision store as the phases see it. Safe for concurrent use.
class ModelPhaseDecisionSource {
 public:
  virtual ~ModelPhaseDecisionSource() = default;
  // Moves the run's pending decision into the store.
  virtual void take_run_decision() = 0;
  // The run's record, looked up under the store's lock; none without one or
  // when the lock is poisoned.
  virtual std::optional<ModelPhaseDecision> run_decision() = 0;
  virtual void mark_applied() = 0;
};

// The source of a run without a decision store: it never has a decision.
std::shared_ptr<ModelPhaseDecisionSource> no_model_phase_decisions();

// What the phases keep and read of a run.
struct ModelPhaseState {
  bool phase_applied = false;  // a phase move was applied or found unnecessary
  bool routing_off = false;
  bool execute_phase_active = false;
  bool images_present = false;  // the run started with images
  std::uint64_t tool_output_cap = 0;
  std::optional<std::string> visual_model_id;
  std::optional<std::string> execute_model_id;
  std::shared_ptr<ModelPhaseDecisionSource> decisions = no_model_phase_decisions();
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

// The cap after a phase move: the smallest of the current cap, the model's
// tool-output budget and 45% of its window kept within 32,000..384,000; with
// no known window, the smaller of the current cap and 64,000.
std::uint64_t phase_output_cap(std::uint64_t current, std::optional<std::uint64_t> window,
                               std::string_view provider_id, std::string_view model_id);

// Moves the automatically routed routes to the model and tightens the cap
// (unchanged when the window is unknown); false, changing nothing, when the
// primary route already uses it or no route is automatically routed.
bool route_model_for_phase(LoopState& state, ModelPhaseState& phases, std::string_view model_id);

// `run_phase` with the phase word, "decision_phase=<decision>;model=<model>" and the model.
void emit_model_phase(agent_runtime::RunEventSink& sink, std::string_view run_id, std::string_view phase,
                      std::string_view decision, std::string_view model_id);

// The phase decision of one sample step.
void apply_model_phases(LoopState& state);
// The cap for the primary route's model, when its window is known.
void tighten_output_cap(LoopState& state);

// Both, as a step before the request is assembled; never ends the step.
boost::asio::awaitable<std::optional<SampleOutcome>> model_phase_step(LoopState& state);

}  // namespace hadrel::app::agent_loop
