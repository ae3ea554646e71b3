#include <hadrel_lib/agent/loop/planning_settlement.hpp>

#include <nlohmann/json.hpp>

#include <hadrel_db/connection.hpp>
#include <hadrel_repos/agent_runs.hpp>
#include <hadrel_repos/plan_spec_document.hpp>
#include <hadrel_repos/run_journal.hpp>
#include <hadrel_repos/run_plans_repo.hpp>
#include <hadrel_util/clock.hpp>

namespace hadrel::app::agent_loop {
namespace planning_settlement_detail {

constexpr std::string_view kSettledKind = "planning.settled";

nlohmann::json settlement_payload(const PlanningSettled& settled) {
  nlohmann::json payload = nlohmann::json::object();
  payload["state"] = "settled";
  payload["decision"] = planning_decision_word(settled);
  payload["plan"] = settled.record.plan ? nlohmann::json::parse(repos::plan_spec_to_json(*settled.record.plan))
                                        : nlohmann::json(nullptr);
  payload["reason"] = settled.reason ? nlohmann::json(*settled.reason) : nlohmann::json(nullptr);
  return payload;
}

}  // namespace planning_settlement_detail

PlanningRecord SharedPlanningRecord::clone() const {
  std::lock_guard lock(mutex_);
  return record_;
}

void SharedPlanningRecord::replace(PlanningRecord record) {
  std::lock_guard lock(mutex_);
  record_ = std::move(record);
}

tools_core::RunPlanningState SharedPlanningRecord::read_planning() const {
  const PlanningRecord record = clone();
  tools_core::RunPlanningState state;
  state.policy = policy_;
  state.stage = record.state;
  state.active_plan = record.plan;
  state.last_replan_reason = record.reason;
  if (record.plan) state.last_change_reason = record.plan->change_reason;
  if (record.decision) {
    if (auto depth = types::parse_planning_depth(record.decision->word)) state.decision = *depth;
  }
  return state;
}

void SharedPlanningRecord::replace_planning(tools_core::RunPlanningState state) {
  PlanningRecord record;
  record.state = state.stage;
  record.frozen = true;
  record.plan = std::move(state.active_plan);
  record.reason = std::move(state.last_replan_reason);
  if (state.decision) record.decision = PlanningDecision{std::string(types::word_of(*state.decision)), std::nullopt, std::nullopt};
  replace(std::move(record));
}

PlanningRecord clone_planning_record(const SharedPlanningRecord& shared) { return shared.clone(); }

PlanningTransition decide_unassessed_planning(PlanningRecord& record) {
  using types::PlanningState;
  if (record.frozen) return PlanningTransition{PlanningTransition::Kind::already_decided, record.state};
  if (record.state == PlanningState::assessing || record.state == PlanningState::reconnaissance) {
    record.decision = PlanningDecision{"direct_answer", std::nullopt, std::nullopt};
    record.state = PlanningState::skipped;
    return PlanningTransition{PlanningTransition::Kind::decided_now, record.state};
  }
  return PlanningTransition{PlanningTransition::Kind::skip, record.state};
}

std::optional<PlanningSettled> build_planning_settlement(bool settled, PlanningRecord record) {
  if (!settled) return std::nullopt;
  auto reason = record.reason;
  return PlanningSettled{std::move(record), std::move(reason)};
}

std::expected<repos::AgentRunRecord, std::string> planning_ledger_read_error(
    db::DbResult<std::optional<repos::AgentRunRecord>> read) {
  if (!read) return std::unexpected(std::string(kPlanningLedgerReadPrefix) + read.error().text());
  if (!*read) return std::unexpected(std::string(kPlanningLedgerReadPrefix) + db::DbError::not_found().text());
  return std::move(**read);
}

std::optional<PlanningSettled> settle_planning_record(const SharedPlanningRecord& shared) {
  using types::PlanningState;
  PlanningRecord record = clone_planning_record(shared);
  if (record.state == PlanningState::assessing || record.state == PlanningState::reconnaissance) {
    decide_unassessed_planning(record);
  }
  if (record.state == PlanningState::ready || record.state == PlanningState::executing ||
      record.state == PlanningState::skipped) {
    record.state = PlanningState::settled;
  }
  const bool settled = record.state == PlanningState::settled;
  return build_planning_settlement(settled, std::move(record));
}

std::string_view planning_decision_word(const PlanningSettled& settled) noexcept {
  return settled.record.plan ? "planned" : "direct";
}

std::expected<void, PlanningWriteFailure> write_planning_settlement(db::DbConnection& conn, std::string_view run_id,
                                                                    std::string_view session_id,
                                                                    const PlanningSettled& settled) {
  namespace d = planning_settlement_detail;
  auto run = planning_ledger_read_error(repos::get_agent_run(conn, run_id));
  if (!run) return std::unexpected(PlanningWriteFailure{true, std::move(run.error())});
  nlohmann::json payload = d::settlement_payload(settled);
  const auto persist_failed = [](const db::DbError& error) {
    return std::unexpected(PlanningWriteFailure{false, std::string(kPlanningPersistFailedPrefix) + error.text()});
  };
  if (settled.record.plan) {
    repos::RunPlanWrite write;
    write.run_id = std::string(run_id);
    write.session_id = std::string(session_id);
    write.spec = *settled.record.plan;
    write.generation = run->generation;
    write.state = types::PlanningState::settled;
    auto written = repos::upsert_run_plan(conn, std::move(write), d::kSettledKind, std::move(payload));
    if (!written) return persist_failed(written.error());
    return {};
  }
  auto appended = repos::append_run_event(conn, run_id, session_id, d::kSettledKind, run->state_version,
                                          run->generation, std::move(payload), util::now_unix_ms());
  if (!appended) return persist_failed(appended.error());
  return {};
}

}  // namespace hadrel::app::agent_loop
