#include <hadrel_lib/agent/loop/turn_driver.hpp>

#include <cstdio>
#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <hadrel_agent_core/context/internal_context.hpp>
#include <hadrel_agent_runtime/run_event.hpp>
#include <hadrel_agent_runtime/run_event_sink.hpp>
#include <hadrel_core/core_state.hpp>
#include <hadrel_lib/agent/delivery/delivery_failures.hpp>
#include <hadrel_lib/agent/loop/sample_step.hpp>
#include <hadrel_lib/agent/loop/step_operations.hpp>
#include <hadrel_lib/agent/loop/step_settlement.hpp>
#include <hadrel_lib/agent/run/plugin_hooks.hpp>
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

// The results one step waits for, kept outside the coroutine frame.
struct StepWork {
  std::expected<void, LoopFailure> persisted;
  std::expected<DispatchFlags, LoopFailure> flags;
  SettlementResult settled;
};

// One step with a completion: the verdict or failure that ends the turn, or none to go on.
boost::asio::awaitable<std::optional<Outcome>> handle_completion(LoopState& state, const StepCompletion& step) {
  auto w = std::make_unique<StepWork>();
  if (!step.tool_calls.empty()) {
    auto persisting = persist_turn_assistant_message(state, step);
    auto into_persisting = await_into(std::move(persisting), w->persisted);
    co_await std::move(into_persisting);
    if (!w->persisted) co_return Outcome{std::move(w->persisted.error())};
    auto dispatching = dispatch_step(state, step);
    auto into_dispatching = await_into(std::move(dispatching), w->flags);
    co_await std::move(into_dispatching);
    if (!w->flags) co_return Outcome{std::move(w->flags.error())};
    if (w->flags->settle) {
      auto settling = settle_step(state, step, true);
      auto into_settling = await_into(std::move(settling), w->settled);
      co_await std::move(into_settling);
      if (!w->settled) co_return Outcome{std::move(w->settled.error())};
      if (!w->settled->proceed) co_return Outcome{static_cast<std::uint8_t>(w->settled->verdict)};
      co_return std::nullopt;
    }
    if (w->flags->finished) co_return Outcome{static_cast<std::uint8_t>(agent_core::StopVerdict::OptionalFinish)};
    co_return std::nullopt;
  }

  auto settling = settle_step(state, step, false);
  auto into_settling = await_into(std::move(settling), w->settled);
  co_await std::move(into_settling);
  if (!w->settled) co_return Outcome{std::move(w->settled.error())};
  const auto v = static_cast<std::uint8_t>(w->settled->verdict);
  if (w->settled->proceed) {
    if (resets_on_continue(v)) {
      emit_draft_reset(state);
    } else if (!step.text.empty()) {
      auto persisting = persist_turn_assistant_message(state, step);
      auto into_persisting = await_into(std::move(persisting), w->persisted);
      co_await std::move(into_persisting);
      if (!w->persisted) co_return Outcome{std::move(w->persisted.error())};
    }
    co_return std::nullopt;
  }
  if (v > 10) co_return Outcome{v};
  const std::string& raw = step.raw_text.empty() ? step.text : step.raw_text;
  if (!agent_core::strip_internal_context(raw).empty() && persists_on_stop(v)) {
    auto persisting = persist_turn_assistant_message(state, step);
    auto into_persisting = await_into(std::move(persisting), w->persisted);
    co_await std::move(into_persisting);
    if (!w->persisted) co_return Outcome{std::move(w->persisted.error())};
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

// The leave_json update and the "run.leave" entry: the two error texts, empty on success.
// A named type: a lambda in a coroutine frame has no linkage in unity builds.
struct LeaveJob {
  std::string run_id;
  std::string session_id;
  std::string text;
  nlohmann::json record;
  std::int64_t now = 0;
  std::pair<std::string, std::string> operator()(db::DbConnection& conn) const {
    std::pair<std::string, std::string> errors;
    auto updated = conn.execute_params("UPDATE agent_runs SET leave_json = ?, updated_at = ? WHERE run_id = ?",
                                       {db::DbValue::text(text), db::DbValue::integer(now), db::DbValue::text(run_id)});
    if (!updated) errors.first = updated.error().text();
    auto journaled = repos::append_custom_run_event(conn, run_id, session_id, "run.leave", record);
    if (!journaled) errors.second = journaled.error().text();
    return errors;
  }
};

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
  auto writing = agent_run::run_store_job(state.task->store, LeaveJob{run_id, session_id, text, record, now});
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

// What the end-of-turn policy waits for, kept outside the coroutine frame.
struct DriverWork {
  TurnOutcome outcome;
  HookLists hook_lists;
  DeliveryCheck checked;
  std::optional<DeliveryFinding> finding;
  std::expected<DrainResult, LoopFailure> drained;
  std::optional<ContinuationSlot> continuation;
  std::expected<std::optional<PlanningSettlement>, LoopFailure> settled;
};

bool is_interruption(const TurnOutcome& outcome) {
  if (const auto* verdict = std::get_if<std::uint8_t>(&outcome)) return *verdict == kVerdictInterrupted;
  return std::get<LoopFailure>(outcome).kind == LoopFailure::Kind::interrupted;
}

void log_interrupt_hooks(const HookLists& lists) {
  auto log = util::logger("tolvane::plugins::hooks");
  for (const auto& text : lists.diagnostics) log->warn("interrupt {}", text);
  for (const auto& text : lists.notifications) log->info("interrupt notification: {}", text);
}

void log_terminal_stop_hooks(const HookLists& lists) {
  auto log = util::logger("tolvane::plugins::hooks");
  for (const auto& text : lists.contexts) log->info("terminal Stop context: {}", text);
  for (const auto& text : lists.notifications) log->info("terminal Stop notification: {}", text);
  for (const auto& text : lists.diagnostics) log->warn("terminal Stop diagnostic: {}", text);
}

// The verdict's word, the turn summary and the "turn_complete" phase.
void record_verdict(LoopState& state, std::uint8_t verdict) {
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
}

// The entries every run-level hook payload starts with: the event and the run's permission mode word.
nlohmann::json hook_payload(const LoopState& state, std::string_view event) {
  nlohmann::json payload = {{"hook_event_name", event}};
  if (state.task) {
    const auto& run = state.task->run;
    payload["permission_mode"] = hooks::hook_permission_mode_name(
        agent_run::hook_permission_mode(run.permission_mode, run.run_mode, run.unattended));
  }
  return payload;
}

nlohmann::json stop_payload(const LoopState& state, std::uint8_t verdict) {
  nlohmann::json payload = hook_payload(state, "Stop");
  if (auto last = agent_delivery::stop_hook_last_message(verdict, state.finish_called, state.finish_text,
                                                         state.final_assistant_text)) {
    payload["last_assistant_message"] = std::move(*last);
  }
  return payload;
}

struct LivingLoop {
  bool goal_idle = false;
  bool ledger_complete = false;  // read after the goal-idle flag was written
  bool idle_claimed = false;
  bool plan_mode = false;
};

// The goal-idle decision; writes the run's shared goal-idle flag.
LivingLoop decide_living_loop(LoopState& state) {
  const std::set<DeliveryKind> required =
      state.services.required_kinds ? state.services.required_kinds(state) : std::set<DeliveryKind>{};
  const auto ledger_complete = [&state] { return state.services.ledger_complete && state.services.ledger_complete(state); };
  bool target_named = false;
  for (const auto& target : state.delivery_targets) target_named = target_named || has_document_extension(target);
  const bool goal_open = state.goal_requested || state.goal_pinned || !required.empty() || target_named;
  const bool goal_active = state.turn_record->goal_idle();
  LivingLoop living;
  living.plan_mode = state.run_mode() == "plan";
  const bool targets_written = (!required.empty() && ledger_complete()) || delivery_targets_written(state, required);
  living.goal_idle = goal_active && goal_open && !living.plan_mode && !targets_written;
  state.turn_record->set_goal_idle((goal_active && living.plan_mode) || living.goal_idle);
  living.idle_claimed = state.turn_record->idle_claimed();
  if (living.goal_idle && !living.idle_claimed) {
    util::logger("tolvane::agent")
        ->debug("goal idle available (first-wins in plan_idle_after_turn) chars={}", kGoalContinuation.size());
  }
  living.ledger_complete = ledger_complete();
  return living;
}

// Each requested document kind, in ascending order, must have a verified delivery.
std::optional<LoopFailure> verify_requested_kinds(LoopState& state) {
  for (std::uint8_t k = 0; k < 4; ++k) {
    const auto kind = static_cast<DeliveryKind>(k);
    if (!state.requested_kinds.contains(kind)) continue;
    if (!state.services.verify_requested_kind) return not_available("delivery verification");
    if (!state.services.verify_requested_kind(state, kind)) return office_dependencies_error(kind);
  }
  return std::nullopt;
}

void publish_planning(LoopState& state, const PlanningSettlement& settled) {
  auto sink = state.sink();
  if (!sink) return;
  agent_runtime::PlanningUpdatedEvent event;
  event.run_id = state.run_id();
  event.session_id = state.session_id();
  event.state = settled.state;
  event.decision = settled.decision;
  event.plan = settled.plan;
  event.reason = settled.reason;
  sink->emit(std::move(event));
}

struct TurnWork {
  SampleOutcome sampled;
  std::optional<Outcome> outcome;
};

// A sampling outcome other than a completion or sample-again: what ends the turn.
Outcome outcome_of_yield(SampleOutcome sampled) {
  if (auto* ended = std::get_if<SampleEnded>(&sampled)) return Outcome{std::move(ended->failure)};
  if (std::holds_alternative<SampleInterrupted>(sampled)) return Outcome{kVerdictInterrupted};
  return Outcome{kVerdictUnexpectedYield};
}

boost::asio::awaitable<void> fire(LoopState& state, LifecyclePoint point) {
  auto firing = fire_lifecycle_point(state, point);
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
  auto w = std::make_unique<TurnWork>();
  while (!w->outcome) {
    auto sampling = poll_sample_step(state);
    auto into_sampling = await_into(std::move(sampling), w->sampled);
    co_await std::move(into_sampling);
    if (auto* completion = std::get_if<SampleCompletion>(&w->sampled)) {
      auto handling = handle_completion(state, completion->completion);
      auto into_handling = await_into(std::move(handling), w->outcome);
      co_await std::move(into_handling);
    } else if (!std::holds_alternative<SampleAgain>(w->sampled)) {
      w->outcome = outcome_of_yield(std::move(w->sampled));
    }
  }
  {
    auto closing = close_open_step(state);
    co_await std::move(closing);
    auto stopping = fire(state, LifecyclePoint::turn_stopping);
    co_await std::move(stopping);
  }
  if (const auto* verdict = std::get_if<std::uint8_t>(&*w->outcome); verdict && *verdict <= 10) {
    auto completing = fire(state, LifecyclePoint::turn_completed);
    co_await std::move(completing);
  }
  co_return std::move(*w->outcome);
}

boost::asio::awaitable<LoopResult> turn_driver(LoopState& state) {
  using namespace turn_driver_detail;
  auto w = std::make_unique<DriverWork>();
  {
    auto turning = run_turn(state);
    auto into_turning = await_into(std::move(turning), w->outcome);
    co_await std::move(into_turning);
  }

  // Failures and the driver's own verdicts.
  if (is_interruption(w->outcome)) {
    if (state.task) {
      auto hooking = run_hooks(state, "Interrupt", hook_payload(state, "Interrupt"));
      auto into_hooking = await_into(std::move(hooking), w->hook_lists);
      co_await std::move(into_hooking);
      log_interrupt_hooks(w->hook_lists);
    }
    co_return LoopInterrupted{};
  }
  if (auto* failure = std::get_if<LoopFailure>(&w->outcome)) co_return failed(std::move(*failure));
  const std::uint8_t verdict = std::get<std::uint8_t>(w->outcome);
  if (verdict == kVerdictUnexpectedYield) co_return failed(LoopFailure::plain(std::string(kUnexpectedYield)));
  if (!state.task) co_return failed(LoopFailure::plain(std::string(agent_run::kMissingTaskState)));
  record_verdict(state, verdict);

  // The Stop hook, unless the turn is incomplete.
  if (!is_incomplete_verdict(verdict)) {
    auto hooking = run_hooks(state, "Stop", stop_payload(state, verdict));
    auto into_hooking = await_into(std::move(hooking), w->hook_lists);
    co_await std::move(into_hooking);
  }

  // The delivery check.
  if (state.services.check_deliveries) {
    auto checking = state.services.check_deliveries(state);
    auto into_checking = await_into(std::move(checking), w->checked);
    co_await std::move(into_checking);
    if (!w->checked) co_return failed(std::move(w->checked.error()));
    w->finding = std::move(*w->checked);
  } else if (!state.required_deliveries.empty()) {
    co_return failed(not_available("delivery verification"));
  }

  const LivingLoop living = decide_living_loop(state);

  // Queued input: a steer drain first, a follow-up drain only when no steer item was taken.
  if (state.accepts_queued_input) {
    if (!state.services.drain_input) co_return failed(not_available("the run input queue"));
    auto steering = state.services.drain_input(state, DrainMode::steer);
    auto into_steering = await_into(std::move(steering), w->drained);
    co_await std::move(into_steering);
    if (!w->drained) co_return failed(std::move(w->drained.error()));
    if (w->drained->items > 0 && !w->drained->next_turn) {
      w->continuation = ContinuationSlot{std::nullopt, 1};
    } else {
      auto following = state.services.drain_input(state, DrainMode::follow_up);
      auto into_following = await_into(std::move(following), w->drained);
      co_await std::move(into_following);
      if (!w->drained) co_return failed(std::move(w->drained.error()));
      if (w->drained->items > 0) w->continuation = ContinuationSlot{std::nullopt, 2};
    }
    if (w->continuation) {
      state.turn_count = 0;
      state.turn_value = 0;
      state.turn_flag = false;
      w->finding.reset();
    }
  }

  if (!w->continuation) {
    if (w->finding) co_return failed(std::move(w->finding->failure));
    if (auto kinds = verify_requested_kinds(state)) co_return failed(std::move(*kinds));
    if (living.goal_idle && !living.ledger_complete) {
      if (living.idle_claimed) co_return failed(run_incomplete());
      w->continuation = ContinuationSlot{std::string(kGoalContinuation), 0};
    }
  }

  {
    auto leaving = write_leave_record(state);
    co_await std::move(leaving);
  }

  if (w->continuation) {
    append_hook_notes(state, w->hook_lists);
    state.turn_record->set_continuation(std::move(*w->continuation));
    co_return LoopCompleted{false};
  }

  log_terminal_stop_hooks(w->hook_lists);
  if (is_incomplete_verdict(verdict)) co_return failed(run_incomplete());
  if (!living.plan_mode && state.planning_enabled && state.services.settle_planning) {
    auto settling = state.services.settle_planning(state);
    auto into_settling = await_into(std::move(settling), w->settled);
    co_await std::move(into_settling);
    if (!w->settled) co_return failed(std::move(w->settled.error()));
    if (*w->settled) publish_planning(state, **w->settled);
  }
  co_return LoopCompleted{true};
}

}  // namespace hadrel::app::agent_loop
