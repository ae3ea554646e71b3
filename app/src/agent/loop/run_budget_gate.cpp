#include <hadrel_lib/agent/loop/run_budget_gate.hpp>

#include <limits>

#include <fmt/format.h>

#include <hadrel_agent_runtime/run_event.hpp>
#include <hadrel_agent_runtime/run_event_sink.hpp>
#include <hadrel_lib/agent/run/run_budget.hpp>
#include <hadrel_util/text.hpp>

namespace hadrel::app::agent_loop {
namespace run_budget_gate_detail {

template <class T>
T limit_from_env(const char* name) {
  const auto value = util::env_var(name);
  if (!value) return 0;
  const auto parsed = util::parse_plus_decimal_u64(util::trim_ascii(*value));
  if (!parsed) return 0;
  return *parsed > std::numeric_limits<T>::max() ? std::numeric_limits<T>::max() : static_cast<T>(*parsed);
}

SampleOutcome limit_reached(agent_core::BudgetVerdict verdict) {
  return SampleEnded{LoopFailure::plain(run_limit_message(verdict))};
}

}  // namespace run_budget_gate_detail

void apply_run_budget_settings(agent_core::RunBudgetTracker& tracker) {
  using run_budget_gate_detail::limit_from_env;
  tracker.max_turns = limit_from_env<std::uint32_t>("HADREL_RUN_MAX_TURNS");
  tracker.soft_turns = limit_from_env<std::uint32_t>("HADREL_RUN_SOFT_TURNS");
  tracker.turn_stall_window = limit_from_env<std::uint32_t>("HADREL_RUN_STALL_TURNS");
  tracker.max_duration_ms = limit_from_env<std::uint64_t>("HADREL_RUN_MAX_MS");
}

std::string run_limit_message(agent_core::BudgetVerdict verdict) {
  return fmt::format("已达运行上限（{}）。", agent_core::budget_verdict_label(verdict));
}

boost::asio::awaitable<std::optional<SampleOutcome>> run_budget_gate(LoopState& state) {
  using agent_core::BudgetVerdict;
  agent_run::RegularTaskState& task = *state.task;
  agent_core::RunBudgetTracker& tracker = task.budget_tracker;
  const BudgetVerdict verdict = agent_core::check_run_budget(tracker, task.cancel.is_cancelled());
  switch (verdict) {
    case BudgetVerdict::none:
      break;
    case BudgetVerdict::aborted:
      co_return SampleEnded{LoopFailure::cancelled()};
    case BudgetVerdict::stalled: {
      if (task.counters.arbiter_consultations >= kMaxBudgetArbiterConsultations) {
        co_return run_budget_gate_detail::limit_reached(verdict);
      }
      ++task.counters.arbiter_consultations;
      // A run without a judge goes on, as a judgement that fails does.
      bool stop = false;
      if (task.ports.judge_loop) {
        auto judging = task.ports.judge_loop(
            "budget_stalled", fmt::format("budget stalled: turns={} tools={}", tracker.turns, tracker.tool_calls));
        stop = co_await std::move(judging);
      }
      if (stop && task.run.unattended_without_approval()) co_return run_budget_gate_detail::limit_reached(verdict);
      tracker.turn_baseline = tracker.turns;
      tracker.tool_call_baseline = tracker.tool_calls;
      state.notes().emplace_back(stop ? kBudgetStallGoOnNote : kBudgetStallAllowedNote);
      break;
    }
    default:
      co_return run_budget_gate_detail::limit_reached(verdict);
  }

  auto checking = agent_run::budget_checkpoint(task);
  auto checked = co_await std::move(checking);
  if (!checked) {
    LoopFailure failure = LoopFailure::coded(std::move(checked.error().code), std::move(checked.error().message));
    failure.detail = checked.error().detail ? checked.error().detail : std::optional<std::string>(checked.error().reason);
    co_return SampleEnded{std::move(failure)};
  }
  if (task.budget_checkpoint_turn && std::uint64_t{tracker.turns} == std::uint64_t{*task.budget_checkpoint_turn} + 1 &&
      task.events) {
    task.events->emit(agent_runtime::RunPhaseEvent{task.run.run_id, "executing", std::string(kCheckpointContinueDetail),
                                                   std::nullopt});
  }
  co_return std::nullopt;
}

}  // namespace hadrel::app::agent_loop
