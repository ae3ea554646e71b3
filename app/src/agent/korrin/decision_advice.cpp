#include <hadrel_lib/agent/korrin/decision_advice.hpp>

#include <hadrel_agent_core/model/model_selection.hpp>
#include <hadrel_agent_core/shell/output_budget.hpp>
#include <hadrel_agent_runtime/run_event.hpp>
#include <hadrel_agent_runtime/run_event_sink.hpp>
#include <hadrel_lib/agent/korrin/decision_registry.hpp>
#include <hadrel_lib/agent/run/obs_journal.hpp>

#include <algorithm>

#include <nlohmann/json.hpp>

namespace hadrel::app::agent_korrin {
namespace decision_advice_detail {

constexpr std::uint64_t kMinBudget = 32000;
constexpr std::uint64_t kMaxBudget = 384000;

}  // namespace decision_advice_detail

using namespace decision_advice_detail;

void write_advice_heads(nlohmann::ordered_json& object, const std::vector<DecisionHead>& heads) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& head : heads) {
    nlohmann::ordered_json h = nlohmann::ordered_json::object();
    h["kind"] = head.kind;
    h["choice"] = head.choice ? nlohmann::ordered_json(*head.choice) : nlohmann::ordered_json(nullptr);
    h["probability"] = head.valid() ? nlohmann::ordered_json(*head.probability) : nlohmann::ordered_json(nullptr);
    h["reason"] = head.reason;
    list.push_back(std::move(h));
  }
  object["heads"] = std::move(list);
}

nlohmann::ordered_json decision_receipt(const DecisionRecord& record) {
  nlohmann::ordered_json receipt = nlohmann::ordered_json::object();
  receipt["model"] = record.model;
  receipt["usageKnown"] = record.usage_known;
  receipt["latencyMs"] = record.latency_ms;
  receipt["inputTokens"] = record.input_tokens;
  receipt["outputTokens"] = record.output_tokens;
  write_advice_heads(receipt, record.heads);
  return receipt;
}

nlohmann::ordered_json decision_advice_payload(const DecisionRecord& record) {
  nlohmann::ordered_json payload = nlohmann::ordered_json::object();
  payload["shadow"] = record.shadow;
  payload["phase"] = tier_route_name(record.route);
  payload["metric"] = "selected_probability";
  payload["receipt"] = decision_receipt(record);
  return payload;
}

bool record_decision_advice(db::DbConnection& conn, const agent_run::RunIdentity& run) {
  if (KorrinDecisionStore::instance().contains(run.run_id)) {
    decision_take(run.run_id);
    return false;
  }
  if (!decision_take(run.run_id)) return false;
  auto advice = read_run_decision(run.run_id);
  if (!advice) return false;
  agent_run::append_run_journal_entry(conn, run, kDecisionAdviceEvent,
                                      nlohmann::json::parse(decision_advice_payload(*advice).dump()));
  return true;
}

bool switch_route_model(std::vector<agent_core::ModelSelection>& routes, RouteBudget& budget, std::string_view model_id,
                        std::optional<std::uint64_t> context_window, const ToolOutputSettings& settings) {
  if (routes.empty() || routes.front().model_id == model_id) return false;
  for (auto& route : routes) {
    if (agent_core::is_brantle_selection(route)) route.model_id = std::string(model_id);
  }
  routes.front().model_id = std::string(model_id);
  if (context_window && *context_window > 0) {
    const std::string key = routes.front().provider_id + "/" + std::string(model_id);
    const std::uint64_t per_model = agent_core::resolve_tool_output_budget(
        *context_window, settings.explicit_limit, settings.percentage, key, settings.overrides);
    const std::uint64_t candidate = std::max<std::uint64_t>(*context_window * 45 / 100, kMinBudget);
    const std::uint64_t next = std::min({candidate, per_model, budget.budget, kMaxBudget});
    budget.budget = next;
    budget.copy = next;
  }
  return true;
}

void announce_decision_phase(agent_runtime::RunEventSink& sink, std::string_view run_id, std::string_view phase,
                             std::string_view decision_phase, std::string_view model_id) {
  sink.emit(agent_runtime::RunPhaseEvent{std::string(run_id), std::string(phase),
                                         "decision_phase=" + std::string(decision_phase) + ";model=" + std::string(model_id),
                                         std::string(model_id)});
}

}  // namespace hadrel::app::agent_korrin
