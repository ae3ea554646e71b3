#include <hadrel_lib/agent/run/dispatch_verdicts.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <hadrel_agent_core/context/runtime_observation.hpp>
#include <hadrel_lib/agent/run/approval_wait.hpp>
#include <hadrel_lib/agent/run/repeat_facts.hpp>
#include <hadrel_lib/agent/run/repeat_guard.hpp>
#include <hadrel_lib/agent/run/run_budget.hpp>
#include <hadrel_types/edition.hpp>
#include <hadrel_util/ids.hpp>

namespace hadrel::app::agent_run {

std::string_view loop_suspicion_of_notice(std::string_view notice_text) {
  if (notice_text.find("压缩后") != std::string_view::npos) return "post_compaction";
  if (notice_text.find("重复") != std::string_view::npos) return "circuit_repeat";
  return "soft_doom";
}

namespace dispatch_detail {
namespace asio = boost::asio;

namespace {
constexpr std::uint32_t kArbiterConsultationLimit = 3;
}  // namespace

asio::awaitable<StageEnd> budget_stage(std::shared_ptr<Dispatch> d, std::size_t index, BudgetAdmission admission) {
  RegularTaskState& state = *d->state;
  const bool batch = admission == BudgetAdmission::parallel_batch;
  // A batch admission awaits the checkpoint once, after the gate.
  if (!batch) {
    auto task = budget_checkpoint(state);
    auto checked = co_await std::move(task);
    if (!checked) co_return StageEnd::end(DispatchFailedStop{std::move(checked.error())});
  }
  const auto verdict = agent_core::check_tool_call_budget(state.budget_tracker, state.cancel.is_cancelled());
  const std::string limit_text = fmt::format("已达工具调用上限（{}）。", agent_core::budget_verdict_label(verdict));
  switch (verdict) {
    case agent_core::BudgetVerdict::aborted:
      co_return StageEnd::end(DispatchCancelled{});
    case agent_core::BudgetVerdict::max_tool_calls:
    case agent_core::BudgetVerdict::max_duration:
    case agent_core::BudgetVerdict::max_turns:
      co_return StageEnd::end(DispatchStopped{limit_text});
    case agent_core::BudgetVerdict::stalled: {
      if (state.counters.arbiter_consultations >= kArbiterConsultationLimit) {
        co_return StageEnd::end(DispatchStopped{limit_text});
      }
      ++state.counters.arbiter_consultations;
      const auto& tracker = state.budget_tracker;
      std::string summary =
          batch ? fmt::format("parallel tool-call budget stalled: turns={} tools={}", tracker.turns, tracker.tool_calls)
                : fmt::format("tool-call budget stalled: turns={} tools={} tool={}", tracker.turns, tracker.tool_calls,
                              d->calls[index].name);
      bool stop = false;
      if (state.ports.judge_loop) {
        auto judged = state.ports.judge_loop("budget_stalled", std::move(summary));
        stop = co_await std::move(judged);
      }
      if (stop && state.run.unattended_without_approval()) co_return StageEnd::end(DispatchStopped{limit_text});
      state.budget_tracker.turn_baseline = state.budget_tracker.turns;
      state.budget_tracker.tool_call_baseline = state.budget_tracker.tool_calls;
      if (batch) {
        state.system_notes.emplace_back(stop ? "【系统】并行工具预算曾判定进展不足。交互任务继续，请换思路推进。"
                                             : "【系统】并行工具预算曾判定进展不足，独立裁判允许继续。");
      } else {
        state.system_notes.emplace_back(stop ? "【系统】工具调用预算曾判定进展不足。交互任务继续，请换思路推进。"
                                             : "【系统】工具调用预算曾判定进展不足，独立裁判允许继续。请换思路推进。");
      }
      break;
    }
    case agent_core::BudgetVerdict::none:
      break;
  }
  auto again = budget_checkpoint(state);
  auto checked = co_await std::move(again);
  if (!checked) co_return StageEnd::end(DispatchFailedStop{std::move(checked.error())});
  co_return StageEnd::proceed();
}

namespace {

// Answers the call with the text, then ends the dispatch with `outcome` (unless the recording already ended it).
asio::awaitable<StageEnd> answer_and_end(std::shared_ptr<Dispatch> d, std::size_t index, std::string text,
                                         std::shared_ptr<DispatchOutcome> outcome) {
  auto answering = answer_call(d, index, std::move(text), true);
  StageEnd answered = co_await std::move(answering);
  if (answered.kind == StageEnd::Kind::end) co_return answered;
  co_return StageEnd{StageEnd::Kind::end, std::move(outcome)};
}

asio::awaitable<StageEnd> answer_only(std::shared_ptr<Dispatch> d, std::size_t index, std::string text) {
  auto answering = answer_call(d, index, std::move(text), true);
  co_return co_await std::move(answering);
}

std::shared_ptr<DispatchOutcome> doom_loop_end(std::string text) {
  return std::make_shared<DispatchOutcome>(DispatchFailedStop{doom_loop_stop(std::move(text))});
}

void observe_probe_notice(const RegularTaskState& state, const std::string& tool_name) {
  agent_core::RuntimeObservation observation;
  observation.first_id = state.run.run_id;
  observation.second_id = state.run.session_id;
  observation.kind = "loop_probe_notice";
  observation.code = "readonly_probe_skips_human_arbiter";
  observation.payload = nlohmann::ordered_json{
      {"toolName", tool_name}, {"decision", "notice_only"}, {"resourceState", "not_inferred"}};
  agent_core::dispatch_runtime_observation(std::move(observation));
}

ApprovalWait repeat_confirmation(const RegularTaskState& state, const llm::LlmToolCall& call) {
  ApprovalWait wait;
  wait.request.request_id = util::generate_nanoid(util::kNanoidAlphabet, 12);
  wait.request.run_id = state.run.run_id;
  wait.request.session_id = state.run.session_id;
  wait.request.tool = call.name;
  wait.request.description = R"({"note":"repeated_tool_call"})";
  wait.request.permission_scope = "doom_loop";
  wait.request.metadata = nlohmann::json{{"tool", call.name}, {"note", "repeated_tool_call"}}.dump();
  wait.call_id = call.id;
  wait.interactive_approval = state.run.interactive_approval;
  return wait;
}

// The user is asked whether the repeated call may run; the wait does not count as active run time.
asio::awaitable<StageEnd> confirm_repeat(std::shared_ptr<Dispatch> d, std::size_t index) {
  RegularTaskState& state = *d->state;
  agent_core::pause_active_clock(state.budget_tracker);
  auto waiting = await_approval(state, repeat_confirmation(state, d->calls[index]), d->options.approval_timeouts);
  const ApprovalAnswer answer = co_await std::move(waiting);
  agent_core::resume_active_clock(state.budget_tracker);
  if (answer.aborted || state.cancel.is_cancelled()) co_return StageEnd::end(DispatchCancelled{});
  if (answer.timed_out) {
    auto next = answer_only(d, index, permission_timeout_text(state.run.interactive_approval, types::is_intl_edition()));
    co_return co_await std::move(next);
  }
  if (answer.approved) {
    reset_repeat_facts(state.turn_facts);
    co_return StageEnd::proceed();
  }
  const std::string text(kRepeatConfirmDeniedText);
  auto next = answer_and_end(d, index, text, doom_loop_end(text));
  co_return co_await std::move(next);
}

// A loop notice at the call: navigation answered, probes noted, the arbiter, then full access, a stop or the user.
asio::awaitable<StageEnd> handle_notice(std::shared_ptr<Dispatch> d, std::size_t index, std::string notice) {
  RegularTaskState& state = *d->state;
  const llm::LlmToolCall& call = d->calls[index];
  const std::string_view suspicion = loop_suspicion_of_notice(notice);
  if (call.name == "browser_navigate" || call.name == "browser_open") {
    reset_repeat_facts(state.turn_facts);
    auto next = answer_only(
        d, index,
        fmt::format("repeat_navigation: 已连续多次以相同参数调用 `{}`，本次未执行。重开同一页面不会改变结果：先用 "
                    "browser_snapshot / browser_get_text 读当前页面，换一个更具体的 URL 或其他工具，或直接如实回答。",
                    call.name));
    co_return co_await std::move(next);
  }
  if (is_readonly_probe(call.name, call.arguments)) {
    observe_probe_notice(state, call.name);
    reset_repeat_facts(state.turn_facts);
    state.system_notes.push_back(fmt::format(
        "【系统】你已连续多次以相同参数做探查（`{}`）。请复用上文结果，改做下一步，不要再同参调用。", call.name));
    co_return StageEnd::proceed();
  }
  if (state.counters.arbiter_consultations < kArbiterConsultationLimit) {
    ++state.counters.arbiter_consultations;
    bool stop = false;
    if (state.ports.judge_loop) {
      auto judged = state.ports.judge_loop(std::string(suspicion),
                                           fmt::format("tool={} args={} | {}", call.name, call.arguments, notice));
      stop = co_await std::move(judged);
    }
    if (!stop) {
      reset_repeat_facts(state.turn_facts);
      state.system_notes.push_back(
          fmt::format("【系统】循环仲裁允许继续（{}）。请换参数或复用已有结果，避免空转。", suspicion));
      co_return StageEnd::proceed();
    }
    if (state.run.unattended_without_approval()) {
      const std::string text = fmt::format("独立裁判判定应停止：{}", notice);
      auto next = answer_and_end(d, index, text, doom_loop_end(text));
      co_return co_await std::move(next);
    }
  }
  if (state.run.permission_mode == "auto" && !state.run.unattended) {
    state.system_notes.push_back(fmt::format(
        "【系统】完全访问不因重复调用停止。你已连续以相同参数调用 `{}`。请换参数或复用已有结果，不要再原样重试。", call.name));
    reset_repeat_facts(state.turn_facts);
    co_return StageEnd::proceed();
  }
  if (state.run.unattended_without_approval()) {
    const std::string text = fmt::format("检测到工具死循环且当前为无人值守：{}", notice);
    auto next = answer_and_end(d, index, text, doom_loop_end(text));
    co_return co_await std::move(next);
  }
  auto next = confirm_repeat(d, index);
  co_return co_await std::move(next);
}

}  // namespace

asio::awaitable<StageEnd> repeat_stage(std::shared_ptr<Dispatch> d, std::size_t index) {
  RegularTaskState& state = *d->state;
  const llm::LlmToolCall& call = d->calls[index];
  RepeatFacts facts;
  if (auto stored = d->repeat_facts.find(call.id); stored != d->repeat_facts.end()) {
    facts = std::move(stored->second);
    d->repeat_facts.erase(stored);
  } else {
    facts = record_repeat_facts(state.turn_facts, call.name, call.arguments);
  }
  if (auto stop = check_repeat(state, call.name, call.arguments)) {
    std::string text = stop->message;
    auto next = answer_and_end(d, index, std::move(text),
                                      std::make_shared<DispatchOutcome>(DispatchFailedStop{std::move(*stop)}));
    co_return co_await std::move(next);
  }
  if (facts.stop_text) {
    std::string text = *facts.stop_text;
    auto next = answer_and_end(d, index, std::move(text),
                                      std::make_shared<DispatchOutcome>(DispatchStopped{std::move(*facts.stop_text)}));
    co_return co_await std::move(next);
  }
  if (!facts.extra_notes.empty()) d->repeat_noted.insert(call.id);
  for (auto& note : facts.extra_notes) state.system_notes.push_back(std::move(note));
  if (!facts.notice_text) co_return StageEnd::proceed();
  auto next = handle_notice(d, index, std::move(*facts.notice_text));
  co_return co_await std::move(next);
}

}  // namespace dispatch_detail
}  // namespace hadrel::app::agent_run
