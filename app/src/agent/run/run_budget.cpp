#include <hadrel_lib/agent/run/run_budget.hpp>

#include <fmt/format.h>

#include <hadrel_agent_runtime/run_event.hpp>
#include <hadrel_lib/agent/run/run_store.hpp>
#include <hadrel_repos/run_journal.hpp>
#include <hadrel_types/edition.hpp>
#include <hadrel_util/stderr_line.hpp>
#include <hadrel_util/text.hpp>

namespace hadrel::app::agent_run {
namespace run_budget_detail {

using agent_core::RunBudgetLimits;
using agent_core::RunBudgetSourceProfile;

RunBudgetLimits limits(RunBudgetSourceProfile profile, std::uint32_t soft_turns, std::uint32_t soft_tools,
                       std::uint32_t hard_turns, std::uint32_t hard_tools, std::uint64_t active_ms,
                       std::uint64_t wall_ms, bool enforce) {
  RunBudgetLimits l;
  l.source_profile = profile;
  l.soft_turns = soft_turns;
  l.soft_tool_calls = soft_tools;
  l.hard_turns = hard_turns;
  l.hard_tool_calls = hard_tools;
  l.hard_active_ms = active_ms;
  l.hard_wall_ms = wall_ms;
  l.enforce = enforce;
  return l;
}

bool enforcement_forced() {
  auto value = util::env_var("HADREL_BUDGET_ENFORCEMENT");
  return value && util::ascii_lower(*value) == "enforce";
}

// The store job of one budget fact; a named type, since a lambda written in a
// coroutine has no linkage and unity builds warn once the job's frame holds it.
struct JournalBudgetJob {
  std::string run_id;
  std::string session_id;
  std::string kind;
  nlohmann::json payload;

  std::optional<std::string> operator()(db::DbConnection& conn) const {
    auto written = repos::transition_agent_run(conn, run_id, session_id, kind, payload);
    if (!written) return written.error().text();
    return std::nullopt;
  }
};

// Journals one budget fact; a failure is a line on standard error and nothing more.
boost::asio::awaitable<void> journal(const RegularTaskState& state, std::string kind, nlohmann::json payload,
                                     std::string failure_prefix) {
  JournalBudgetJob job{state.run.run_id, state.run.session_id, std::move(kind), std::move(payload)};
  // Operands are named: g++ 12 may destroy temporaries of a co_await operand twice.
  auto task = run_store_job(state.store, std::move(job));
  auto failure = co_await std::move(task);
  if (failure) util::write_stderr_line(failure_prefix + *failure);
}

void emit_phase(const RegularTaskState& state, std::string phase, std::string detail) {
  agent_runtime::RunPhaseEvent event;
  event.run_id = state.run.run_id;
  event.phase = std::move(phase);
  event.detail = std::move(detail);
  state.events->emit(std::move(event));
}

std::string stop_message(const RegularTaskState& state, const RunBudgetLimits& limits,
                         const agent_core::RunBudgetSnapshot& snapshot) {
  if (types::is_intl_edition() || limits.source_profile != RunBudgetSourceProfile::scheduler) {
    return "运行已达到来源预算的 hard 安全线；当前进度已写入 checkpoint，请核对后续动作再继续。";
  }
  const bool active_reached = limits.hard_active_ms != 0 && snapshot.active_duration_ms >= limits.hard_active_ms;
  const std::string limit = active_reached ? fmt::format("执行时长上限 {} 分钟", limits.hard_active_ms / 60000)
                                           : fmt::format("总运行时长上限 {} 分钟", limits.hard_wall_ms / 60000);
  const bool usable = state.ports.session_checkpoint_usable && state.ports.session_checkpoint_usable();
  return fmt::format("本次定时任务已达到{}，已停止。{}", limit,
                     usable ? "可查看此前保存的会话检查点。" : "未找到可用的会话检查点。");
}

// The snapshot as a journal entry holds it; built only for an entry, since most turns cross no line.
nlohmann::json snapshot_json(const agent_core::RunBudgetSnapshot& snapshot) {
  return nlohmann::json::parse(agent_core::budget_snapshot_json(snapshot).dump());
}

}  // namespace run_budget_detail

agent_core::RunBudgetLimits budget_limits_for_source(types::RunSource source) {
  using agent_core::RunBudgetSourceProfile;
  using run_budget_detail::limits;
  agent_core::RunBudgetLimits result;
  switch (source) {
    case types::RunSource::local:
      result = limits(RunBudgetSourceProfile::interactive, 64, 128, 512, 1024, 28'800'000, 604'800'000, false);
      break;
    case types::RunSource::scheduler:
      result = limits(RunBudgetSourceProfile::scheduler, 24, 48, 128, 256, 7'200'000, 14'400'000, true);
      if (!types::is_intl_edition()) result.hard_turns = result.hard_tool_calls = 0;
      break;
    case types::RunSource::channel:
      result = limits(RunBudgetSourceProfile::channel, 32, 64, 128, 256, 7'200'000, 43'200'000, true);
      break;
    case types::RunSource::subagent:
    case types::RunSource::plan_step:
      result = limits(RunBudgetSourceProfile::subagent, 32, 64, 128, 256, 7'200'000, 0, false);
      break;
    default:
      result = limits(RunBudgetSourceProfile::web_api, 48, 96, 256, 512, 14'400'000, 86'400'000, false);
      break;
  }
  if (run_budget_detail::enforcement_forced()) result.enforce = true;
  return result;
}

std::string_view checkpoint_status_word(CheckpointStatus status) noexcept {
  switch (status) {
    case CheckpointStatus::written:
      return "Written";
    case CheckpointStatus::nop_usable:
      return "NopUsable";
    case CheckpointStatus::nop_missing:
      return "NopMissing";
    case CheckpointStatus::failed:
      return "Failed";
    case CheckpointStatus::wait_timed_out:
      return "WaitTimedOut";
    case CheckpointStatus::stale_generation:
      return "StaleGeneration";
  }
  return "Failed";
}

boost::asio::awaitable<std::expected<void, RunStop>> budget_checkpoint(RegularTaskState& state) {
  using namespace run_budget_detail;
  const auto now = agent_core::BudgetClock::now();
  const auto snapshot =
      agent_core::evaluate_budget(state.budget_limits, state.budget_tracker.turns, state.budget_tracker.tool_calls,
                                  agent_core::budget_active_duration(state.budget_tracker, now),
                                  now - state.budget_tracker.run_start);

  if (snapshot.soft_exhausted && !state.soft_checkpoint_done) {
    CheckpointStatus status = CheckpointStatus::failed;
    if (state.ports.write_session_checkpoint) {
      auto task = state.ports.write_session_checkpoint();
      status = co_await std::move(task);
    }
    state.soft_checkpoint_done = true;
    state.budget_checkpoint_turn = state.budget_tracker.turns;
    const std::string word(checkpoint_status_word(status));
    nlohmann::json payload{{"reasonCode", "budget_soft_checkpoint"}, {"snapshot", snapshot_json(snapshot)}, {"checkpointStatus", word}};
    auto task = journal(state, "run.budget_checkpoint", std::move(payload), "[budget] 写入 soft checkpoint 事件失败: ");
    co_await std::move(task);
    emit_phase(state, "budget_checkpoint", fmt::format("运行已跨过 soft 预算线；checkpoint={}", word));
  }

  if (snapshot.hard_exhausted && !state.hard_line_reported) {
    state.hard_line_reported = true;
    nlohmann::json payload{{"reasonCode", "budget_exhausted"}, {"snapshot", snapshot_json(snapshot)}};
    auto task = journal(state, "run.budget_exhausted", std::move(payload), "[budget] 写入 hard 预算事件失败: ");
    co_await std::move(task);
    if (snapshot.enforced) {
      co_return std::unexpected(
          RunStop{std::string(kBudgetExceeded), stop_message(state, state.budget_limits, snapshot), "budget_exhausted", {}});
    }
    emit_phase(state, "budget_shadow_exhausted", "shadow 预算已记录 wouldExhaust，本次不终止运行");
  }
  co_return std::expected<void, RunStop>{};
}

}  // namespace hadrel::app::agent_run
