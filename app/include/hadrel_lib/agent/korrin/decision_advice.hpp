// What a run does with its Korrin advice: the one-time "decision.advice"
// journal entry (written by the call whose collection moved the advice into
// the store), the advice's receipt, the move of the run's model routes to an
// advised model with the tool-output budget that fits it, and the phase
// announcement. Safe for concurrent use.
#pragma once

#include <hadrel_lib/agent/korrin/decision_record.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace hadrel::db {
class DbConnection;
}
namespace hadrel::agent_core {
struct ModelSelection;
}
namespace hadrel::agent_runtime {
class RunEventSink;
}
namespace hadrel::app::agent_run {
struct RunIdentity;
}

namespace hadrel::app::agent_korrin {

inline constexpr std::string_view kDecisionAdviceEvent = "decision.advice";

// Writes the heads under "heads": kind, choice (or null), probability (or null), reason.
void write_advice_heads(nlohmann::ordered_json& object, const std::vector<DecisionHead>& heads);
// {"model", "usageKnown", "latencyMs", "inputTokens", "outputTokens", "heads"}.
nlohmann::ordered_json decision_receipt(const DecisionRecord& record);
// {"shadow", "phase", "metric": "selected_probability", "receipt"}.
nlohmann::ordered_json decision_advice_payload(const DecisionRecord& record);

// Collects the run's pending decision and journals it when this call moved it
// into the store. True when an entry was written.
bool record_decision_advice(db::DbConnection& conn, const agent_run::RunIdentity& run);

// The run's tool-output budget and its second copy, kept equal.
struct RouteBudget {
  std::uint64_t budget = 0;
  std::uint64_t copy = 0;
};
// The run's tool-output settings the per-model budget is computed from.
struct ToolOutputSettings {
  std::optional<std::uint64_t> explicit_limit;
  std::optional<std::uint8_t> percentage;
  const std::map<std::string, std::string>* overrides = nullptr;
};

// Moves the content-service routes and then the primary route to `model_id`
// and lowers the budget for the model's window (`context_window` none or 0:
// unchanged). False when there are no routes or the primary route has the model.
bool switch_route_model(std::vector<agent_core::ModelSelection>& routes, RouteBudget& budget, std::string_view model_id,
                        std::optional<std::uint64_t> context_window, const ToolOutputSettings& settings = {});

// One `run_phase` event: detail "decision_phase=<decision>;model=<model>", the model as `autoResolvedModelId`.
void announce_decision_phase(agent_runtime::RunEventSink& sink, std::string_view run_id, std::string_view phase,
                             std::string_view decision_phase, std::string_view model_id);

}  // namespace hadrel::app::agent_korrin
