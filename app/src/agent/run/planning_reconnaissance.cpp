#include <hadrel_lib/agent/run/planning_reconnaissance.hpp>

#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <hadrel_agent_runtime/run_event.hpp>
#include <hadrel_lib/agent/loop/planning_settlement.hpp>
#include <hadrel_lib/agent/run/run_store.hpp>
#include <hadrel_repos/run_journal.hpp>

namespace hadrel::app::agent_run {
namespace planning_reconnaissance_detail {

constexpr std::array<std::string_view, 11> kNotReconnaissance = {
    "update_todos", "present_plan", "search_mcp_tool", "use_skill", "update_plan", "tool_search",
    "finish",       "set_goal",     "ask_user",        "task",      "think"};

// The journal write of the move; a named type so no lambda sits in the coroutine frame.
struct MoveRunRow {
  std::string run_id;
  std::string session_id;
  nlohmann::json payload;

  std::optional<std::string> operator()(db::DbConnection& conn) const {
    auto moved = repos::append_custom_run_event(conn, run_id, session_id, kReconnaissanceJournalKind, payload);
    if (!moved) return moved.error().text();
    return std::nullopt;
  }
};

boost::asio::awaitable<std::optional<std::string>> move_run_row(const RegularTaskState& state, std::string evidence) {
  if (!state.store) co_return std::string("NOT_AVAILABLE_IN_BUILD: the run store is not available in this build");
  MoveRunRow job{state.run.run_id, state.run.session_id,
                 nlohmann::json{{"state", "reconnaissance"}, {"evidence", std::move(evidence)}}};
  auto moving = run_store_job(state.store, std::move(job));
  co_return co_await std::move(moving);
}

}  // namespace planning_reconnaissance_detail

bool counts_as_reconnaissance(std::string_view tool_name, std::string_view argument_text) {
  for (std::string_view name : planning_reconnaissance_detail::kNotReconnaissance) {
    if (tool_name == name) return false;
  }
  if (tool_name != "job_output") return true;
  const auto arguments = nlohmann::json::parse(argument_text, nullptr, false);
  if (arguments.is_discarded()) return false;
  if (!arguments.is_object()) return true;
  auto data = arguments.find("data");
  return data == arguments.end() || !data->is_string() || data->get<std::string>().empty();
}

std::optional<std::function<void()>> record_reconnaissance(std::shared_ptr<agent_loop::SharedPlanningRecord> record) {
  agent_loop::PlanningRecord before = record->clone();
  if (before.frozen || before.state != types::PlanningState::assessing) return std::nullopt;
  agent_loop::PlanningRecord after = before;
  after.state = types::PlanningState::reconnaissance;
  record->replace(std::move(after));
  return [record = std::move(record), before = std::move(before)]() { record->replace(before); };
}

std::function<std::optional<std::function<void()>>(std::string_view)> reconnaissance_port(
    std::shared_ptr<agent_loop::SharedPlanningRecord> record, bool ledger) {
  return [record = std::move(record), ledger](std::string_view) -> std::optional<std::function<void()>> {
    auto restore = record_reconnaissance(record);
    if (!ledger) return std::nullopt;
    return restore;
  };
}

boost::asio::awaitable<void> planning_reconnaissance_stage(RegularTaskState& state, const llm::LlmToolCall& call) {
  if (state.run.run_mode == "plan" || !state.ports.record_reconnaissance) co_return;
  if (!counts_as_reconnaissance(call.name, call.arguments)) co_return;
  std::string evidence = fmt::format("inspect:{}", call.name);
  auto restore = state.ports.record_reconnaissance(evidence);
  if (!restore) co_return;
  auto moving = planning_reconnaissance_detail::move_run_row(state, std::move(evidence));
  auto failure = co_await std::move(moving);
  if (failure) {
    (*restore)();
    state.system_notes.push_back(fmt::format("[自动规划] 无法确认侦察状态的运行账本，保持评估状态：{}", *failure));
    co_return;
  }
  agent_runtime::RunPhaseEvent phase;
  phase.run_id = state.run.run_id;
  phase.phase = "reconnaissance";
  state.events->emit(std::move(phase));
}

}  // namespace hadrel::app::agent_run
