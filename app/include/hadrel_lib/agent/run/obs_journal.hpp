// What a run records of its own decisions: gate verdicts (observed and
// journaled in `run_events` as "gate.verdict"), the steps of the automatic
// recovery from failing models (observed as "llm_model_recovery"), and the
// announcement of a switch to a fall-back model (to the shell and the model).
// None of them fails toward its caller. Stateless; safe for concurrent use.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include <hadrel_agent_core/model/model_selection.hpp>

namespace hadrel::db {
class DbConnection;
}
namespace hadrel::agent_runtime {
class RunEventSink;
}

namespace hadrel::app::agent_run {

// The run and session ids as observations and journal rows carry them.
struct RunIdentity {
  std::string run_id;
  std::string session_id;
};

inline constexpr std::string_view kGateVerdictEvent = "gate.verdict";
inline constexpr std::string_view kModelRecoveryObservation = "llm_model_recovery";

// Observes the verdict and journals {gate, ok, reason (null when absent), metadata}.
void record_gate_verdict(db::DbConnection& conn, const RunIdentity& run, std::string_view gate, bool ok,
                         std::optional<std::string> reason, nlohmann::json metadata);

// Appends a journal row of the run with the status unchanged; a store failure
// is logged as a warning and dropped.
void append_run_journal_entry(db::DbConnection& conn, const RunIdentity& run, std::string_view event_type,
                              nlohmann::json payload);

// Observes one recovery step; `detail` gains `terminal` (false only for "switching").
void report_model_recovery(const RunIdentity& run, std::string_view phase, bool ok, nlohmann::ordered_json detail);

// `attempt_reset`, the switch note appended to `notes`, then `provider_switch`.
void announce_provider_switch(agent_runtime::RunEventSink& sink, std::string_view run_id,
                              std::vector<std::string>& notes, const agent_core::ModelSelection& failed,
                              const agent_core::ModelSelection& fallback, std::string_view reason);

}  // namespace hadrel::app::agent_run
