#include <hadrel_lib/agent/loop/turn_driver.hpp>

#include <cstdio>
#include <filesystem>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <hadrel_agent_core/context/internal_context.hpp>
#include <hadrel_agent_runtime/run_event.hpp>
#include <hadrel_agent_runtime/run_event_sink.hpp>
#include <hadrel_core/core_state.hpp>
#include <hadrel_lib/agent/loop/sample_step.hpp>
#include <hadrel_lib/agent/loop/step_operations.hpp>
#include <hadrel_lib/agent/loop/step_settlement.hpp>
#include <hadrel_lib/agent/run/run_store.hpp>
#include <hadrel_lib/agent/run/tool_dispatch_pipeline.hpp>
#include <hadrel_repos/run_journal.hpp>
#include <hadrel_tools_core/steering_tools.hpp>
#include <hadrel_tools_core/types/says_none.hpp>
#include <hadrel_util/clock.hpp>
#include <hadrel_util/log.hpp>
#include <hadrel_util/text.hpp>

namespace hadrel::app::agent_loop {
namespace turn_driver_detail {

using Outcome = TurnOutcome;

bool persists_on_stop(std::uint8_t v) { return v == 0 || v == 1 || v == 5 || v == 7 || v == 8 || v == 10; }
bool resets_on_continue(std::uint8_t v) { return v == 2 || v == 3 || v == 4 || v == 6 || v == 7 || v == 8; }

// One step with a completion: the verdict or failure that ends the turn, or none to go on.
boost::asio::awaitable<std::optional<Outcome>> handle_completion(LoopState& state, const StepCompletion& step) {
  if (!step.tool_calls.empty()) {
    auto persisting = persist_turn_assistant_message(state, step);
    auto persisted = co_await std::move(persisting);
    if (!persisted) co_return Outcome{std::move(persisted.error())};
    auto dispatching = dispatch_step(state, step);
    auto flags = co_await std::move(dispatching);
    if (!flags) co_return Outcome{std::move(flags.error())};
    if (flags->settle) {
      auto settling = settle_step(state, step, true);
      SettlementResult settled = co_await std::move(settling);
      if (!settled) co_return Outcome{std::move(settled.error())};
      if (!settled->proceed) co_return Outcome{static_cast<std::uint8_t>(settled->verdict)};
      co_return std::nullopt;
    }
    if (flags->finished) co_return Outcome{static_cast<std::uint8_t>(agent_core::StopVerdict::OptionalFinish)};
    co_return std::nullopt;
  }

  auto settling = settle_step(state, step, false);
  SettlementResult settled = co_await std::move(settling);
  if (!settled) co_return Outcome{std::move(settled.error())};
  const auto v = static_cast<std::uint8_t>(settled->verdict);
  if (settled->proceed) {
    if (resets_on_continue(v)) {
      emit_draft_reset(state);
    } else if (!step.text.empty()) {
      auto persisting = persist_turn_assistant_message(state, step);
      auto persisted = co_await std::move(persisting);
      if (!persisted) co_return Outcome{std::move(persisted.error())};
    }
    co_return std::nullopt;
  }
  if (v > 10) co_return Outcome{v};
  const std::string& raw = step.raw_text.empty() ? step.text : step.raw_text;
  const std::string remaining = agent_core::strip_internal_context(raw);
  if (!remaining.empty() && persists_on_stop(v)) {
    auto persisting = persist_turn_assistant_message(state, step);
    auto persisted = co_await std::move(persisting);
    if (!persisted) co_return Outcome{std::move(persisted.error())};
    emit_confirming_phase(state);
  } else if (!raw.empty()) {
    emit_draft_reset(state);
  }
  co_return Outcome{v};
}

HookLists no_hooks() { return {}; }

boost::asio::awaitable<HookLists> run_hooks(LoopState& state, std::string_view event, nlohmann::json payload) {
  if (!state.services.run_plugin_hooks) co_return no_hooks();
  auto running = state.services.run_plugin_hooks(state, event, std::move(payload));
  co_return co_await std::move(running);
}

bool has_document_extension(std::string_view path) {
  const auto kind = delivery_kind_of(path);
  if (!kind) return false;
  const auto dot = path.rfind('.');
  const std::string ext = util::ascii_lower(path.substr(dot + 1));
  return ext == "pdf" || ext == "docx" || ext == "xlsx" || ext == "pptx";
}

// A delivery target of a document kind (of a required kind, when kinds are required) is a non-empty file.
bool delivery_targets_written(LoopState& state, const std::set<DeliveryKind>& kinds) {
  if (state.services.targets_written) return state.services.targets_written(state, kinds);
  const std::filesystem::path root = state.task ? state.task->run.work_dir : std::string();
  for (const auto& target : state.delivery_targets) {
    if (!has_document_extension(target)) continue;
    if (!kinds.empty() && !kinds.contains(*delivery_kind_of(target))) continue;
    const std::filesystem::path path = target.starts_with("/") ? std::filesystem::path(target) : root / target;
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    if (ec || !std::filesystem::is_regular_file(status)) continue;
    const auto size = std::filesystem::file_size(path, ec);
    if (!ec && size > 0) return true;
  }
  return false;
}

TurnSummary turn_summary(LoopState& state) {
  TurnSummary summary;
  summary.primary_deliverables =
      state.services.count_primary_deliverables ? state.services.count_primary_deliverables(state) : 0;
  summary.status = summary.primary_deliverables > 0 ? "confirmed"
                   : state.confirmation_requested  ? "unconfirmed"
                                                   : "none";
  summary.steps = state.step_counter;
  summary.finish_called = state.finish_called;
  summary.confirmation_requested = state.confirmation_requested;
  summary.touched_paths = state.touched_paths;
  summary.delivery_targets = state.delivery_targets;
  return summary;
}

void eprint(const std::string& line) {
  std::fputs((line + "\n").c_str(), stderr);
  std::fflush(stderr);
}

// The leave record's update and its journal entry; failures go to standard error only.
boost::asio::awaitable<void> write_leave_record(LoopState& state) {
  if (!state.task || !state.task->store || !state.finish_called || util::is_blank(state.finish_text)) co_return;
  const std::string run_id = state.task->run.run_id;
  const std::string session_id = state.task->run.session_id;
  const std::int64_t now = util::now_unix_ms();
  const nlohmann::json record = build_leave_record(state.finish_text, now);
  std::string text;
  try {
    text = record.dump();
  } catch (const std::exception&) {
    eprint("[leave] leave_json 序列化失败 run_id=" + run_id);
    co_return;
  }
  auto job = [run_id, session_id, text, record, now](db::DbConnection& conn) -> std::pair<std::string, std::string> {
    std::pair<std::string, std::string> errors;
    auto updated = conn.execute_params("UPDATE agent_runs SET leave_json = ?, updated_at = ? WHERE run_id = ?",
                                       {db::DbValue::text(text), db::DbValue::integer(now), db::DbValue::text(run_id)});
    if (!updated) errors.first = updated.error().text();
    auto journaled = repos::append_custom_run_event(conn, run_id, session_id, "run.leave", record);
    if (!journaled) errors.second = journaled.error().text();
    return errors;
  };
  auto writing = agent_run::run_store_job(state.task->store, std::move(job));
  auto errors = co_await std::move(writing);
  if (!errors.first.empty()) eprint("[leave] set_leave_json 失败 run_id=" + run_id + ": " + errors.first);
  if (!errors.second.empty()) eprint("[leave] run.leave journal 失败 run_id=" + run_id + ": " + errors.second);
}

void append_hook_notes(LoopState& state, const HookLists& lists) {
  auto& notes = state.notes();
  for (const auto& text : lists.contexts) notes.push_back("[插件Hook上下文] " + text);
  for (const auto& text : lists.notifications) notes.push_back("[插件Hook通知] " + text);
  for (const auto& text : lists.diagnostics) notes.push_back("[插件Hook诊断] " + text);
}

LoopResult failed(LoopFailure failure) { return LoopFailed{std::move(failure)}; }

LoopFailure run_incomplete() {
  return LoopFailure::coded(std::string(kRunIncompleteCode), std::string(kRunIncompleteMessage));
}

boost::asio::awaitable<void> fire(LoopState& state, LifecyclePoint point) {
  auto firing = poll_lifecycle_hook_point(state.lifecycle, point);
  co_await std::move(firing);
}

}  // namespace turn_driver_detail

bool is_incomplete_verdict(std::uint8_t v) noexcept { return (v >= 2 && v <= 6) || v == 9; }

LoopFailure office_dependencies_error(DeliveryKind kind) {
  const bool pptx = kind == DeliveryKind::pptx;
  LoopFailure failure = LoopFailure::coded(
      pptx ? "PPTX_DEPENDENCIES_UNAVAILABLE" : "OFFICE_DEPENDENCIES_UNAVAILABLE",
      fmt::format("The {} skill could not prepare its dependencies. Restore the skill runtime and retry.",
                  delivery_kind_word(kind)));
  failure.category = pptx ? "pptx_dependencies" : "office_dependencies";
  return failure;
}

nlohmann::json build_leave_record(std::string_view finish_text, std::int64_t updated_at_ms) {
  std::string_view text = finish_text;
  if (text.starts_with(tools_core::kFinishMarker)) text.remove_prefix(tools_core::kFinishMarker.size());
  std::vector<std::string> summary_lines;
  std::optional<std::string> residual;
  std::optional<std::string> unverified;
  nlohmann::json system_residual = nlohmann::json::array();
  bool in_section = false;
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    start = end == std::string_view::npos ? text.size() + 1 : end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = util::trim_unicode(line);
    if (line.empty()) continue;
    if (line.starts_with("[系统残余风险]")) {
      in_section = true;
    } else if (line.starts_with("[残余风险]")) {
      residual = std::string(util::trim_unicode(line.substr(std::string_view("[残余风险]").size())));
      in_section = false;
    } else if (line.starts_with("[未验证]")) {
      unverified = std::string(util::trim_unicode(line.substr(std::string_view("[未验证]").size())));
      in_section = false;
    } else if (line.starts_with("[证据门]") || line.starts_with("[范围提示]")) {
      in_section = false;
    } else if (in_section) {
      std::string_view item = line;
      bool bullet = false;
      for (std::string_view marker : {"*", "-", "•"}) {
        if (item.starts_with(marker)) {
          item.remove_prefix(marker.size());
          bullet = true;
          break;
        }
      }
      if (bullet) {
        item = util::trim_unicode(item);
        if (item.empty()) continue;
      }
      system_residual.push_back(std::string(item));
    } else {
      summary_lines.emplace_back(line);
    }
  }
  std::string summary;
  for (const auto& line : summary_lines) {
    if (!summary.empty()) summary += " ";
    summary += line;
  }
  for (std::string_view prefix : {"任务完成：", "任务完成:"}) {
    if (summary.starts_with(prefix)) {
      summary = std::string(util::trim_unicode(std::string_view(summary).substr(prefix.size())));
      break;
    }
  }
  const auto nullable = [](const std::optional<std::string>& value) -> nlohmann::json {
    if (!value || tools_core::says_none(*value)) return nullptr;
    return *value;
  };
  nlohmann::json record = nlohmann::json::object();
  record["schemaVersion"] = 1;
  record["summary"] = summary;
  record["residualRisk"] = nullable(residual);
  record["unverified"] = nullable(unverified);
  record["systemResidual"] = std::move(system_residual);
  record["source"] = "finish";
  record["updatedAt"] = updated_at_ms;
  return record;
}

boost::asio::awaitable<TurnOutcome> run_turn(LoopState& state) {
  using namespace turn_driver_detail;
  {
    auto firing = fire(state, LifecyclePoint::turn_starting);
    co_await std::move(firing);
  }
  std::optional<Outcome> outcome;
  while (!outcome) {
    auto sampling = poll_sample_step(state);
    SampleOutcome sampled = co_await std::move(sampling);
    if (auto* ended = std::get_if<SampleEnded>(&sampled)) {
      outcome = Outcome{std::move(ended->failure)};
    } else if (std::holds_alternative<SampleAgain>(sampled)) {
      continue;
    } else if (std::holds_alternative<SampleInterrupted>(sampled)) {
      outcome = Outcome{kVerdictInterrupted};
    } else if (auto* completion = std::get_if<SampleCompletion>(&sampled)) {
      auto handling = handle_completion(state, completion->completion);
      outcome = co_await std::move(handling);
    } else {
      outcome = Outcome{kVerdictUnexpectedYield};
    }
  }
  {
    auto closing = close_open_step(state);
    co_await std::move(closing);
    auto stopping = fire(state, LifecyclePoint::turn_stopping);
    co_await std::move(stopping);
  }
  if (const auto* verdict = std::get_if<std::uint8_t>(&*outcome); verdict && *verdict <= 10) {
    auto completing = fire(state, LifecyclePoint::turn_completed);
    co_await std::move(completing);
  }
  co_return std::move(*outcome);
}

boost::asio::awaitable<LoopResult> turn_driver(LoopState& state) {
  using namespace turn_driver_detail;
  auto turning = run_turn(state);
  TurnOutcome outcome = co_await std::move(turning);

  // Failures and the driver's own verdicts.
  const bool interrupted = std::holds_alternative<std::uint8_t>(outcome)
                               ? std::get<std::uint8_t>(outcome) == kVerdictInterrupted
                               : std::get<LoopFailure>(outcome).kind == LoopFailure::Kind::interrupted;
  if (interrupted) {
    if (state.task) {
      nlohmann::json payload = {{"hook_event_name", "Interrupt"}};
      auto hooking = run_hooks(state, "Interrupt", std::move(payload));
      HookLists lists = co_await std::move(hooking);
      auto log = util::logger("tolvane::plugins::hooks");
      for (const auto& text : lists.diagnostics) log->warn("interrupt {}", text);
      for (const auto& text : lists.notifications) log->info("interrupt notification: {}", text);
    }
    co_return LoopInterrupted{};
  }
  if (auto* failure = std::get_if<LoopFailure>(&outcome)) co_return failed(std::move(*failure));
  const std::uint8_t verdict = std::get<std::uint8_t>(outcome);
  if (verdict == kVerdictUnexpectedYield) co_return failed(LoopFailure::plain(std::string(kUnexpectedYield)));
  if (!state.task) co_return failed(LoopFailure::plain(std::string(agent_run::kMissingTaskState)));

  // The verdict's record.
  const std::string word(agent_core::stop_verdict_word(static_cast<agent_core::StopVerdict>(verdict)));
  state.turn_record->set_last_verdict(word);
  state.turn_record->set_summary(turn_summary(state));
  if (auto sink = state.sink()) {
    agent_runtime::RunPhaseEvent event;
    event.run_id = state.run_id();
    event.phase = "turn_complete";
    event.detail = word;
    sink->emit(std::move(event));
  }

  // The Stop hook, unless the turn is incomplete.
  HookLists stop_lists;
  if (!is_incomplete_verdict(verdict)) {
    nlohmann::json payload = {{"hook_event_name", "Stop"}};
    const std::string& last = state.finish_called && !state.finish_text.empty() ? state.finish_text
                                                                                 : state.final_assistant_text;
    if (!last.empty()) payload["last_assistant_message"] = last;
    auto hooking = run_hooks(state, "Stop", std::move(payload));
    stop_lists = co_await std::move(hooking);
  }

  // The delivery check.
  std::optional<DeliveryFinding> finding;
  if (state.services.check_deliveries) {
    auto checking = state.services.check_deliveries(state);
    DeliveryCheck checked = co_await std::move(checking);
    if (!checked) co_return failed(std::move(checked.error()));
    finding = std::move(*checked);
  } else if (!state.required_deliveries.empty()) {
    co_return failed(not_available("delivery verification"));
  }

  // The living-loop decision.
  const std::set<DeliveryKind> required = state.services.required_kinds ? state.services.required_kinds(state)
                                                                       : std::set<DeliveryKind>{};
  bool ledger_complete = state.services.ledger_complete && state.services.ledger_complete(state);
  bool target_named = false;
  for (const auto& target : state.delivery_targets) target_named = target_named || has_document_extension(target);
  const bool goal_open = state.goal_requested || state.goal_pinned || !required.empty() || target_named;
  const bool goal_active = state.turn_record->goal_idle();
  const bool plan_mode = state.run_mode() == "plan";
  const bool targets_written =
      (!required.empty() && ledger_complete) || delivery_targets_written(state, required);
  const bool goal_idle = goal_active && goal_open && !plan_mode && !targets_written;
  state.turn_record->set_goal_idle((goal_active && plan_mode) || goal_idle);
  const bool idle_claimed = state.turn_record->idle_claimed();
  if (goal_idle && !idle_claimed) {
    util::logger("tolvane::agent")
        ->debug("goal idle available (first-wins in plan_idle_after_turn) chars={}", kGoalContinuation.size());
  }
  ledger_complete = state.services.ledger_complete && state.services.ledger_complete(state);

  // Queued input.
  std::optional<ContinuationSlot> continuation;
  if (state.accepts_queued_input) {
    if (!state.services.drain_input) co_return failed(not_available("the run input queue"));
    auto steering = state.services.drain_input(state, DrainMode::steer);
    auto steered = co_await std::move(steering);
    if (!steered) co_return failed(std::move(steered.error()));
    if (steered->items > 0 && !steered->next_turn) {
      continuation = ContinuationSlot{std::nullopt, 1};
    } else {
      auto following = state.services.drain_input(state, DrainMode::follow_up);
      auto followed = co_await std::move(following);
      if (!followed) co_return failed(std::move(followed.error()));
      if (followed->items > 0) continuation = ContinuationSlot{std::nullopt, 2};
    }
    if (continuation) {
      state.turn_count = 0;
      state.turn_value = 0;
      state.turn_flag = false;
      finding.reset();
    }
  }

  if (!continuation) {
    if (finding) co_return failed(std::move(finding->failure));
    for (std::uint8_t k = 0; k < 4; ++k) {
      const auto kind = static_cast<DeliveryKind>(k);
      if (!state.requested_kinds.contains(kind)) continue;
      if (!state.services.verify_requested_kind) co_return failed(not_available("delivery verification"));
      if (!state.services.verify_requested_kind(state, kind)) co_return failed(office_dependencies_error(kind));
    }
    if (goal_idle && !ledger_complete) {
      if (idle_claimed) co_return failed(run_incomplete());
      continuation = ContinuationSlot{std::string(kGoalContinuation), 0};
    }
  }

  {
    auto leaving = write_leave_record(state);
    co_await std::move(leaving);
  }

  if (!continuation) {
    auto log = util::logger("tolvane::plugins::hooks");
    for (const auto& text : stop_lists.contexts) log->info("terminal Stop context: {}", text);
    for (const auto& text : stop_lists.notifications) log->info("terminal Stop notification: {}", text);
    for (const auto& text : stop_lists.diagnostics) log->warn("terminal Stop diagnostic: {}", text);
    if (is_incomplete_verdict(verdict)) co_return failed(run_incomplete());
    if (!plan_mode && state.planning_enabled && state.services.settle_planning) {
      auto settling = state.services.settle_planning(state);
      auto settled = co_await std::move(settling);
      if (!settled) co_return failed(std::move(settled.error()));
      if (*settled) {
        if (auto sink = state.sink()) {
          agent_runtime::PlanningUpdatedEvent event;
          event.run_id = state.run_id();
          event.session_id = state.session_id();
          event.state = (*settled)->state;
          event.decision = (*settled)->decision;
          event.plan = (*settled)->plan;
          event.reason = (*settled)->reason;
          sink->emit(std::move(event));
        }
      }
    }
    co_return LoopCompleted{true};
  }

  append_hook_notes(state, stop_lists);
  state.turn_record->set_continuation(std::move(*continuation));
  co_return LoopCompleted{false};
}

}  // namespace hadrel::app::agent_loop
