#include <hadrel_lib/agent/loop/settlement_services.hpp>

#include <hadrel_lib/agent/loop/step_settlement.hpp>
#include <hadrel_lib/agent/run/run_store.hpp>

namespace hadrel::app::agent_loop {
namespace settlement_services_detail {

PendingChildWait wait_of(LoopState& state, PendingChildRegistry& registry) {
  PendingChildWait wait;
  if (state.task) {
    wait.run = PendingChildWait::RunKeys{state.session_id(), state.run_id()};
    wait.cancel = state.task->cancel;
  }
  wait.pending_children_flag = state.pending_children_flag;
  wait.registry = &registry;
  return wait;
}

}  // namespace settlement_services_detail

std::expected<ChildrenSettled, LoopFailure> child_settlement_result(PendingChildOutcome outcome) {
  using Result = std::expected<ChildrenSettled, LoopFailure>;
  return std::visit(
      [](auto& o) -> Result {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, ChildrenSettledCount>) {
          return ChildrenSettled{o.settled};
        } else if constexpr (std::is_same_v<T, ChildrenTimedOut>) {
          return std::unexpected(pending_child_timeout(o.pending));
        } else if constexpr (std::is_same_v<T, ChildFailed>) {
          return std::unexpected(pending_child_failed(o.child_id, o.error));
        } else if constexpr (std::is_same_v<T, ChildrenCancelled>) {
          return std::unexpected(LoopFailure::cancelled());
        } else {
          return std::unexpected(LoopFailure::plain(std::move(o.message)));
        }
      },
      outcome);
}

void add_pending_child_services(LoopServices& services, PendingChildRegistry& registry) {
  if (!services.settle_pending_children) {
    services.settle_pending_children =
        [&registry](LoopState& state) -> boost::asio::awaitable<std::expected<ChildrenSettled, LoopFailure>> {
      auto waiting = settle_pending_children(settlement_services_detail::wait_of(state, registry));
      auto outcome = co_await std::move(waiting);
      co_return child_settlement_result(std::move(outcome));
    };
  }
  if (!services.has_pending_children) {
    services.has_pending_children = [&registry](LoopState& state) {
      return registry.contains(state.session_id(), state.run_id());
    };
  }
  if (!services.has_unsettled_jobs) {
    services.has_unsettled_jobs = [](LoopState& state) { return run_has_unsettled_jobs(state.run_id()); };
  }
}

PlanningRecord initial_planning_record(const std::optional<types::PlanSpecV2>& plan, types::PlanningState state) {
  PlanningRecord record;
  if (plan) {
    record.plan = plan;
    record.state = state;
  }
  return record;
}

std::function<boost::asio::awaitable<std::expected<std::optional<PlanningSettlement>, LoopFailure>>(LoopState&)>
make_planning_settlement_service(std::shared_ptr<SharedPlanningRecord> record, bool ledger) {
  using Result = std::expected<std::optional<PlanningSettlement>, LoopFailure>;
  return [record = std::move(record), ledger](LoopState& state) -> boost::asio::awaitable<Result> {
    std::optional<PlanningSettled> settled = settle_planning_record(*record);
    if (!settled) co_return std::optional<PlanningSettlement>{};
    if (ledger) {
      if (!state.task || !state.task->store) co_return std::unexpected(not_available("the planning ledger"));
      auto job = [run_id = state.run_id(), session_id = state.session_id(), settled = *settled](db::DbConnection& conn) {
        return write_planning_settlement(conn, run_id, session_id, settled);
      };
      auto writing = agent_run::run_store_job(state.task->store, std::move(job));
      auto written = co_await std::move(writing);
      if (!written) {
        if (written.error().read_failed) co_return std::unexpected(LoopFailure::plain(std::move(written.error().message)));
        co_return std::unexpected(
            LoopFailure::coded(std::string(kPlanningPersistFailedCode), std::move(written.error().message)));
      }
    }
    record->replace(settled->record);
    PlanningSettlement published;
    published.decision = std::string(planning_decision_word(*settled));
    published.state = settled->record.state;
    published.plan = settled->record.plan;
    published.reason = settled->reason;
    co_return std::optional<PlanningSettlement>{std::move(published)};
  };
}

}  // namespace hadrel::app::agent_loop
