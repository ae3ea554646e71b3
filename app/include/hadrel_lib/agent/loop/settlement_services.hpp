// The turn loop's settlement services over the run's shared state: the wait
// for pending child runs and background jobs of a stop that continues pending
// work, and the planning settlement of a run that ended.
#pragma once

#include <memory>

#include <hadrel_lib/agent/loop/loop_state.hpp>
#include <hadrel_lib/agent/loop/pending_children.hpp>
#include <hadrel_lib/agent/loop/planning_settlement.hpp>

namespace hadrel::app::agent_loop {

// The pending child outcome as the step settlement takes it: settled children
// and jobs, or the coded time-out, child failure or cancellation.
std::expected<ChildrenSettled, LoopFailure> child_settlement_result(PendingChildOutcome outcome);

// settle_pending_children, has_pending_children and has_unsettled_jobs over
// the registries; services already set are kept.
void add_pending_child_services(LoopServices& services, PendingChildRegistry& registry = PendingChildRegistry::shared());

// The planning record a run starts from: its restored plan in its stored state, else assessing.
PlanningRecord initial_planning_record(const std::optional<types::PlanSpecV2>& plan, types::PlanningState state);

// settle_planning over the run's record and store. A run that keeps no ledger
// has no row to journal the settlement in: it is published without a write.
// A ledger run without a store answers NOT_AVAILABLE_IN_BUILD.
std::function<boost::asio::awaitable<std::expected<std::optional<PlanningSettlement>, LoopFailure>>(LoopState&)>
make_planning_settlement_service(std::shared_ptr<SharedPlanningRecord> record, bool ledger);

}  // namespace hadrel::app::agent_loop
