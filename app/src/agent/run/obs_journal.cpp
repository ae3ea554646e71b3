#include <hadrel_lib/agent/run/obs_journal.hpp>

#include <fmt/format.h>

#include <hadrel_agent_core/context/runtime_observation.hpp>
#include <hadrel_agent_runtime/run_event.hpp>
#include <hadrel_agent_runtime/run_event_sink.hpp>
#include <hadrel_db/connection.hpp>
#include <hadrel_repos/run_journal.hpp>
#include <hadrel_util/log.hpp>

namespace hadrel::app::agent_run {

void record_gate_verdict(db::DbConnection& conn, const RunIdentity& run, std::string_view gate, bool ok,
                         std::optional<std::string> reason, nlohmann::json metadata) {
  agent_core::RuntimeObservation observation;
  observation.first_id = run.run_id;
  observation.second_id = run.session_id;
  observation.kind = std::string(gate);
  observation.code = reason;
  observation.payload = nlohmann::ordered_json::parse(metadata.dump());
  observation.flag = ok;
  agent_core::dispatch_runtime_observation(std::move(observation));

  nlohmann::json payload = nlohmann::json::object();
  payload["gate"] = gate;
  payload["ok"] = ok;
  payload["reason"] = reason ? nlohmann::json(*reason) : nlohmann::json(nullptr);
  payload["metadata"] = std::move(metadata);
  append_run_journal_entry(conn, run, kGateVerdictEvent, std::move(payload));
}

void append_run_journal_entry(db::DbConnection& conn, const RunIdentity& run, std::string_view event_type,
                              nlohmann::json payload) {
  auto written = repos::transition_agent_run(conn, run.run_id, run.session_id, event_type, std::move(payload));
  if (written) return;
  util::logger("tolvane::agent")
      ->warn("journal {} failed run={} session={} err={}", event_type, run.run_id, run.session_id,
             written.error().text());
}

void report_model_recovery(const RunIdentity& run, std::string_view phase, bool ok, nlohmann::ordered_json detail) {
  if (!detail.is_object()) detail = nlohmann::ordered_json::object();
  detail["terminal"] = phase != "switching";
  agent_core::RuntimeObservation observation;
  observation.first_id = run.run_id;
  observation.second_id = run.session_id;
  observation.kind = std::string(kModelRecoveryObservation);
  observation.code = std::string(phase);
  observation.payload = std::move(detail);
  observation.flag = ok;
  agent_core::dispatch_runtime_observation(std::move(observation));
}

void announce_provider_switch(agent_runtime::RunEventSink& sink, std::string_view run_id,
                              std::vector<std::string>& notes, const agent_core::ModelSelection& failed,
                              const agent_core::ModelSelection& fallback, std::string_view reason) {
  sink.emit(agent_runtime::AttemptResetEvent{std::string(run_id)});
  if (failed.provider_id != fallback.provider_id) {
    notes.push_back(fmt::format("[系统] 主供应商「{}（{}）」多次失败：{} 已切换到备用供应商「{}（{}）」重试。",
                                failed.provider_name, failed.model_id, reason, fallback.provider_name,
                                fallback.model_id));
  } else {
    notes.push_back(
        fmt::format("[系统] 模型「{}」多次失败：{} 已切换到「{}」重试。", failed.model_id, reason, fallback.model_id));
  }
  sink.emit(agent_runtime::ProviderSwitchEvent{std::string(run_id), failed.provider_name, failed.provider_id,
                                               failed.model_id, fallback.provider_name, fallback.provider_id,
                                               fallback.model_id, std::string(reason)});
}

}  // namespace hadrel::app::agent_run
