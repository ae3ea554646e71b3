#include <hadrel_lib/agent/run/tool_dispatch_pipeline.hpp>

#include <limits>
#include <map>
#include <set>

#include <fmt/format.h>

#include <hadrel_agent_runtime/run_event.hpp>
#include <hadrel_lib/agent/run/dispatch_verdicts.hpp>
#include <hadrel_lib/agent/run/dispatch_working_state.hpp>
#include <hadrel_lib/agent/run/file_delivery.hpp>
#include <hadrel_lib/agent/run/finish_sequence.hpp>
#include <hadrel_lib/agent/run/parallel_batch.hpp>
#include <hadrel_lib/agent/run/permission_request.hpp>
#include <hadrel_lib/agent/run/planning_reconnaissance.hpp>
#include <hadrel_lib/agent/run/plugin_hooks.hpp>
#include <hadrel_lib/agent/run/repeat_facts.hpp>
#include <hadrel_lib/agent/run/repeat_guard.hpp>
#include <hadrel_lib/agent/run/run_budget.hpp>
#include <hadrel_lib/agent/run/tool_call_classification.hpp>
#include <hadrel_lib/agent/run/tool_exec.hpp>
#include <hadrel_lib/agent/run/tool_execution_shadow.hpp>
#include <hadrel_lib/agent/run/tool_lifecycle.hpp>
#include <hadrel_lib/agent/run/tool_result_follow_ups.hpp>
#include <hadrel_tools_core/catalog/catalog_freeze_cache.hpp>
#include <hadrel_tools_core/steering_tools.hpp>
#include <hadrel_tools_core/types/tool_call_gate.hpp>

namespace hadrel::app::agent_run {
namespace dispatch_detail {

namespace asio = boost::asio;
using Clock = DispatchClock;

constexpr std::string_view kBrowserToolsUnavailable =
    "[next] browser_tools_unavailable: 本 run 没有浏览器工具可用，浏览器相关请求无法在本 run 内完成。不要重试同一个浏览器调用；"
    "说明限制，或改用不依赖浏览器的路径（如 file_convert / read_file 处理已下载的文件）。";
constexpr std::string_view kBrowserAdvanceUnavailable =
    "[next] browser_advance_unavailable: browser_advance 需要智能点选就绪，本 run 未就绪。改用外环浏览器工具：browser_open/"
    "browser_navigate 打开页面，browser_snapshot 取 ref，browser_click/browser_type/browser_select/browser_scroll/"
    "browser_scroll_to/browser_eval 完成交互；先 browser_snapshot 取 ref 再点，不要猜坐标。";
constexpr std::string_view kBrowserAdvanceReady =
    "[next] browser_advance: 本 run 的智能点选内环已就绪。向 browser_advance 提供完整 goal 与 completionCondition，需要打开起始页时传 "
    "url。多字段表单先 browser_snapshot 取真实 ref，再用 actionScope 绑定字段和提交顺序。不要重试同名调用，也不要用脚本或普通写工具绕行。";

std::uint32_t saturating_increment(std::uint32_t value) {
  return value == std::numeric_limits<std::uint32_t>::max() ? value : value + 1;
}

std::uint32_t saturating_add(std::uint32_t a, std::size_t b) {
  const std::uint64_t sum = static_cast<std::uint64_t>(a) + b;
  return sum > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                         : static_cast<std::uint32_t>(sum);
}

// Answers the current call with a result text; an error of the recording ends the dispatch.
asio::awaitable<StageEnd> answer_call(std::shared_ptr<Dispatch> d, std::size_t index, std::string text, bool failed) {
  const llm::LlmToolCall& call = d->calls[index];
  auto task = record_tool_outcome(*d->state, call.id, call.name, std::move(text), failed);
  auto recorded = co_await std::move(task);
  if (!recorded) co_return StageEnd::end(DispatchFailedStop{std::move(recorded.error())});
  d->answered.insert(call.id);
  if (failed) d->state->counters.failed_calls = saturating_increment(d->state->counters.failed_calls);
  co_return StageEnd::answered();
}

// Stage 7: run_phase and tool_call, once per call.
void announce(Dispatch& d, const llm::LlmToolCall& call) {
  if (!d.announced.insert(call.id).second) return;
  agent_runtime::RunPhaseEvent phase;
  phase.run_id = d.state->run.run_id;
  phase.phase = std::string(activity_label(call.name));
  phase.detail = call.name;
  d.state->events->emit(std::move(phase));
  agent_runtime::ToolCallEvent announced;
  announced.run_id = d.state->run.run_id;
  announced.call_id = call.id;
  announced.name = call.name;
  announced.arguments = argument_preview(call.name, call.arguments);
  d.state->events->emit(std::move(announced));
}

// Stage 9 without a tool: the unavailable text and, for browser tools, what to do instead.
std::string unavailable_text(const RegularTaskState& state, const llm::LlmToolCall& call) {
  std::string text = tools_core::tool_not_in_catalog_text(*state.registry, call.name);
  if (!call.name.starts_with("browser_")) return text;
  const auto& tools = state.registry->tools();
  const bool has_browser = std::any_of(tools.begin(), tools.end(), [](const tools_core::ToolHandle& tool) {
    return tool && tool->definition().name.starts_with("browser_");
  });
  std::string_view hint = kBrowserToolsUnavailable;
  if (has_browser && call.name == "browser_advance") {
    const bool ready = state.ports.browser_advance_ready && state.ports.browser_advance_ready();
    hint = ready ? kBrowserAdvanceReady : kBrowserAdvanceUnavailable;
  } else if (has_browser) {
    return text;
  }
  return text + "\n" + std::string(hint);
}

// One call from binding to its permission; the call that may run is handed on.
struct Prepared {
  tools_core::ToolHandle tool;
  nlohmann::json arguments;
  CallPermission permission;
  tools_core::ToolEffectProfile effect;
  std::optional<LedgerClaim> claim;
  std::shared_ptr<tools_core::ToolOutput> output;  // none after a cancelled execution
  std::optional<RunStop> stop;                     // a recording error
};

// A failure output without its extra parts, as the result of a call that did not run.
std::string ended_text(const tools_core::ToolOutput& output) { return tools_core::ended_call_output(output).text; }

// The authorised execution of the call, raced against the run's cancellation.
// Large values are built here, outside any coroutine frame.
asio::awaitable<std::optional<ExecutionResult>> start_execution(const Dispatch& d, std::size_t index,
                                                                const Prepared& prepared) {
  const RegularTaskState& state = *d.state;
  const llm::LlmToolCall& call = d.calls[index];
  return race_execution(state.cancel,
                        execute_authorized(state, AuthorizedCall{prepared.tool, prepared.arguments,
                                                                 clone_tool_context(state.base_context, call.id), call.id,
                                                                 call.name, state.counters.step_counter}),
                        d.options.cancel_grace);
}

// The output of an execution; a refusal becomes the call's error output.
void take_execution(Prepared& prepared, std::optional<ExecutionResult> result) {
  if (!result) return;
  prepared.output = std::make_shared<tools_core::ToolOutput>(
      *result ? std::move(**result) : tools_core::tool_output_error(refusal_result_text(result->error())));
}

// Leaves the output on `prepared`, or none when the run was cancelled first.
asio::awaitable<void> execute_call(std::shared_ptr<Dispatch> d, std::size_t index, std::shared_ptr<Prepared> prepared) {
  auto raced = start_execution(*d, index, *prepared);
  take_execution(*prepared, co_await std::move(raced));
}

// The receipt of a receipt-capable tool, read with the main database and a context of its own.
struct ReceiptRead {
  ReceiptRead(const RegularTaskState& state, const std::string& call_id, tools_core::ToolHandle tool)
      : main_db(db::open_db_connection(state.base_context.main_db_path)),
        context(clone_tool_context(state.base_context, call_id)),
        tool(std::move(tool)) {}
  tools_core::MainDbOpening main_db;
  tools_core::ToolContext context;
  tools_core::ToolHandle tool;
};

asio::awaitable<tools_core::ReceiptResult> read_receipt(std::shared_ptr<ReceiptRead> read) {
  auto reading = read->tool->read_receipt(read->main_db, read->context);
  co_return co_await std::move(reading);
}

// Closes the ledger row of the call with its outcome.
asio::awaitable<void> complete_ledger(std::shared_ptr<Dispatch> d, std::size_t index, std::shared_ptr<Prepared> prepared,
                                      LedgerClaim claim, std::shared_ptr<const tools_core::ToolOutput> output) {
  RegularTaskState& state = *d->state;
  const LedgerContext context{state.run.run_id, state.run.session_id, state.run.durable_ledger_on()};
  if (output->is_error) {
    std::optional<std::string> origin;
    if (output->error_class) origin = std::string(tools_core::error_class_text(output->error_class));
    auto task = ledger_complete_failure(state.store, context, std::move(claim), output->text, std::move(origin));
    co_await std::move(task);
    co_return;
  }
  std::optional<nlohmann::json> receipt;
  std::optional<std::string> receipt_error;
  if (claim.receipt_capable) {
    auto reading = read_receipt(std::make_shared<ReceiptRead>(state, d->calls[index].id, prepared->tool));
    auto read = co_await std::move(reading);
    if (read) {
      receipt = std::move(*read);
    } else {
      receipt_error = std::move(read.error());
    }
  }
  auto task = ledger_complete_success(state.store, context, std::move(claim), std::move(receipt), std::move(receipt_error));
  co_await std::move(task);
}

// The outcome a parallel batch left for the call, if any.
bool take_batch_outcome(Dispatch& d, const std::string& call_id, Prepared& prepared) {
  auto batched = d.parallel_outcomes.find(call_id);
  if (batched == d.parallel_outcomes.end()) return false;
  take_execution(prepared, std::optional<ExecutionResult>(std::move(batched->second)));
  d.parallel_outcomes.erase(batched);
  return true;
}

asio::awaitable<std::optional<LedgerClaim>> claim_ledger(const Dispatch& d, std::size_t index, const Prepared& prepared) {
  const RegularTaskState& state = *d.state;
  const llm::LlmToolCall& call = d.calls[index];
  return ledger_begin(state.store, LedgerContext{state.run.run_id, state.run.session_id, state.run.durable_ledger_on()},
                      d.request_tag, call.id, call.name, prepared.arguments, prepared.effect);
}

asio::awaitable<void> record_outcome(std::shared_ptr<Dispatch> d, std::size_t index, std::shared_ptr<Prepared> prepared) {
  auto recording = after_tool(*d->state, d->calls[index], prepared->arguments, *prepared->output);
  auto recorded = co_await std::move(recording);
  if (!recorded) prepared->stop = std::move(recorded.error());
}

StageEnd settle_call(Dispatch& d, std::size_t index, Prepared& prepared) {
  RegularTaskState& state = *d.state;
  const llm::LlmToolCall& call = d.calls[index];
  if (prepared.stop) return StageEnd::end(DispatchFailedStop{std::move(*prepared.stop)});
  d.answered.insert(call.id);
  if (prepared.output->is_error) state.counters.failed_calls = saturating_increment(state.counters.failed_calls);
  return StageEnd::answered();
}

// Stage 13 and 14: the outcome (from the batch or executed under the ledger), then its recording.
asio::awaitable<StageEnd> execute_and_record(std::shared_ptr<Dispatch> d, std::size_t index,
                                             std::shared_ptr<Prepared> prepared) {
  if (!take_batch_outcome(*d, d->calls[index].id, *prepared)) {
    auto claiming = claim_ledger(*d, index, *prepared);
    prepared->claim = co_await std::move(claiming);
    auto executing = execute_call(d, index, prepared);
    co_await std::move(executing);
    if (!prepared->output) co_return StageEnd::end(DispatchCancelled{});
    if (prepared->claim) {
      auto completing = complete_ledger(d, index, prepared, std::move(*prepared->claim), prepared->output);
      co_await std::move(completing);
    }
  }
  finalize_call_output(*d, index, *prepared->output);
  {
    auto following = follow_up_before_recording(d, index, prepared->output);
    co_await std::move(following);
  }
  const bool finished = d->calls[index].name == "finish" && !prepared->output->is_error;
  if (finished) log_finish_ack(*d->state);
  auto recording = record_outcome(d, index, prepared);
  co_await std::move(recording);
  if (prepared->stop) co_return settle_call(*d, index, *prepared);
  prepared->stop = follow_up_call(*d, index, *prepared->output);
  if (prepared->stop) co_return settle_call(*d, index, *prepared);
  if (finished) {
    auto finishing = finish_after_recording(*d->state, d->calls.size() == 1);
    auto ended = co_await std::move(finishing);
    if (ended) {
      d->answered.insert(d->calls[index].id);
      co_return StageEnd::end(std::move(*ended));
    }
  }
  co_return settle_call(*d, index, *prepared);
}

// Stage 9 and the arguments of stage 10: the text that answers the call when
// it cannot go on (no tool, or arguments that do not parse).
struct Resolution {
  std::string text;
  bool failed = true;
};

// A result the turn facts already hold for the call is replayed instead of running it.
std::optional<Resolution> resolve_call(const Dispatch& d, std::size_t index, bool bound, Prepared& prepared) {
  const RegularTaskState& state = *d.state;
  const llm::LlmToolCall& call = d.calls[index];
  prepared.tool = bound ? find_tool(*state.registry, call.name) : nullptr;
  if (prepared.tool) {
    auto replayed = precheck_repeat_facts(state.turn_facts, call.name, call.arguments);
    if (replayed) return Resolution{std::move(*replayed), false};
  }
  if (!prepared.tool) return Resolution{unavailable_text(state, call)};
  auto arguments = parse_tool_arguments(call.name, call.arguments);
  if (!arguments) return Resolution{std::move(arguments.error())};
  prepared.arguments = std::move(*arguments);
  prepared.effect = prepared.tool->effect_profile();
  return std::nullopt;
}

// The tool's permission profile with a context of its own; the failure output's text when it has none.
struct ProfileAsk {
  ProfileAsk(const RegularTaskState& state, const std::string& call_id)
      : context(clone_tool_context(state.base_context, call_id)) {}
  tools_core::ToolContext context;
  std::optional<std::string> failure;
};

asio::awaitable<void> ask_profile(std::shared_ptr<ProfileAsk> ask, std::shared_ptr<Prepared> prepared) {
  auto asking = prepared->tool->permission_profile(prepared->arguments, ask->context);
  auto profile = co_await std::move(asking);
  if (profile) {
    prepared->permission = call_permission(*profile);
  } else {
    ask->failure = ended_text(profile.error());
  }
}

std::shared_ptr<PermissionStageInput> permission_input(const Dispatch& d, std::size_t index, const Prepared& prepared) {
  auto input = std::make_shared<PermissionStageInput>();
  input->call = d.calls[index];
  input->permission = prepared.permission;
  input->timeouts = d.options.approval_timeouts;
  input->tool_hook = match_tool_hook(d.state->tool_hooks, "before", input->call.name, input->call.arguments);
  return input;
}

asio::awaitable<void> run_pre_hooks(std::shared_ptr<Dispatch> d, std::size_t index, std::shared_ptr<Prepared> prepared,
                                    std::shared_ptr<PermissionStageInput> input) {
  auto hooking = run_pre_tool_use_hooks(*d->state, d->calls[index], prepared->arguments);
  input->plugin_hooks = co_await std::move(hooking);
  append_hook_notes(*d->state, input->plugin_hooks);
}

// Stages 9 to 12: the tool, its arguments and profile, the hooks and the permission decision.
asio::awaitable<StageEnd> prepare_and_decide(std::shared_ptr<Dispatch> d, std::size_t index, bool bound,
                                             std::shared_ptr<Prepared> prepared) {
  if (auto resolved = resolve_call(*d, index, bound, *prepared)) {
    auto answering = answer_call(d, index, std::move(resolved->text), resolved->failed);
    co_return co_await std::move(answering);
  }
  auto ask = std::make_shared<ProfileAsk>(*d->state, d->calls[index].id);
  {
    auto asking = ask_profile(ask, prepared);
    co_await std::move(asking);
  }
  if (ask->failure) {
    auto answering = answer_call(d, index, std::move(*ask->failure), true);
    co_return co_await std::move(answering);
  }
  auto input = permission_input(*d, index, *prepared);
  {
    auto hooking = run_pre_hooks(d, index, prepared, input);
    co_await std::move(hooking);
  }
  auto deciding = decide_permission(*d->state, std::move(input));
  auto decision = std::make_shared<PermissionStageResult>(co_await std::move(deciding));
  if (std::holds_alternative<PermissionCancelled>(*decision)) co_return StageEnd::end(DispatchCancelled{});
  if (auto* denied = std::get_if<PermissionDenied>(decision.get())) {
    auto answering = answer_call(d, index, std::move(denied->text), true);
    co_return co_await std::move(answering);
  }
  co_return StageEnd::proceed();
}

// Stages 1 and 2: the catalogue binding (none: the call is not exposed) and
// the counters; an end for a stale catalogue.
struct Bound {
  bool bound = false;
  std::shared_ptr<DispatchOutcome> end;
};

Bound bind_and_count(Dispatch& d, std::size_t index) {
  RegularTaskState& state = *d.state;
  const llm::LlmToolCall& call = d.calls[index];
  Bound result;
  auto bound = tools_core::bind_tool_call(*d.catalog, d.generation, call.id, call.name, call.arguments);
  if (!bound && bound.error().kind() == tools_core::ToolCatalogError::Kind::stale_generation) {
    result.end = std::make_shared<DispatchOutcome>(
        DispatchFailedCoded{std::string(tools_core::kToolCatalogStaleCode), bound.error().text()});
    return result;
  }
  result.bound = bound.has_value();
  if (!is_orchestration_tool(call.name)) {
    ++state.counters.work_calls;
    if (!is_bookkeeping(call.name)) state.counters.substantive_calls = saturating_increment(state.counters.substantive_calls);
  }
  return result;
}

// Stages 1 to 14 of one call.
asio::awaitable<StageEnd> process_call(std::shared_ptr<Dispatch> d, std::size_t index) {
  const Bound bound = bind_and_count(*d, index);
  if (bound.end) co_return StageEnd{StageEnd::Kind::end, bound.end};
  {
    auto recording = planning_reconnaissance_stage(*d->state, d->calls[index]);
    co_await std::move(recording);
  }
  {
    auto batching = run_parallel_batch_stage(d, index);
    StageEnd batch = co_await std::move(batching);
    if (batch.kind != StageEnd::Kind::proceed) co_return batch;
  }
  if (d->state->cancel.is_cancelled()) co_return StageEnd::end(DispatchCancelled{});
  if (d->admitted.erase(d->calls[index].id) == 0) {
    auto budgeting = budget_stage(d, index, BudgetAdmission::single_call);
    StageEnd budget = co_await std::move(budgeting);
    if (budget.kind != StageEnd::Kind::proceed) co_return budget;
  }
  announce(*d, d->calls[index]);
  {
    auto repeating = repeat_stage(d, index);
    StageEnd repeat = co_await std::move(repeating);
    if (repeat.kind != StageEnd::Kind::proceed) co_return repeat;
  }
  auto prepared = std::make_shared<Prepared>();
  {
    auto deciding = prepare_and_decide(d, index, bound.bound, prepared);
    StageEnd decided = co_await std::move(deciding);
    if (decided.kind != StageEnd::Kind::proceed) co_return decided;
  }
  auto executing = execute_and_record(d, index, std::move(prepared));
  co_return co_await std::move(executing);
}

// Stage 15 and the end of a dispatch: queued steering input moves into the conversation.
asio::awaitable<std::shared_ptr<DispatchOutcome>> apply_steering(std::shared_ptr<Dispatch> d, bool* applied) {
  RegularTaskState& state = *d->state;
  *applied = false;
  if (!state.ports.apply_steering_input) co_return nullptr;
  auto task = state.ports.apply_steering_input();
  auto result = co_await std::move(task);
  if (!result) co_return std::make_shared<DispatchOutcome>(DispatchStopped{std::move(result.error())});
  if (*result) {
    *applied = true;
    state.counters.searches = 0;
    state.budget_tracker.steering_turns = 0;
    state.budget_tracker.steering_tool_calls = 0;
  }
  co_return nullptr;
}

asio::awaitable<std::shared_ptr<DispatchOutcome>> finish_dispatch(std::shared_ptr<Dispatch> d, bool steer) {
  RegularTaskState& state = *d->state;
  if (!d->calls.empty()) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - d->start).count();
    const auto ms = static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed, 0));
    state.counters.dispatch_ms = state.counters.dispatch_ms > std::numeric_limits<std::uint64_t>::max() - ms
                                     ? std::numeric_limits<std::uint64_t>::max()
                                     : state.counters.dispatch_ms + ms;
  }
  if (state.ports.publish_session_stats) state.ports.publish_session_stats();
  if (steer && !state.finish_requested) {
    bool applied = false;
    auto steering = apply_steering(d, &applied);
    auto stopped = co_await std::move(steering);
    if (stopped) co_return stopped;
  }
  state.completion.tool_calls = d->calls;
  co_return std::make_shared<DispatchOutcome>(DispatchContinue{state.finish_requested, false});
}

// Every way out other than continue answers the calls that have no result yet.
asio::awaitable<std::shared_ptr<DispatchOutcome>> end_with(std::shared_ptr<Dispatch> d,
                                                           std::shared_ptr<DispatchOutcome> outcome) {
  auto filling = fill_interrupted(*d->state, d->calls, d->answered);
  co_await std::move(filling);
  co_return outcome;
}

asio::awaitable<std::shared_ptr<DispatchOutcome>> run_dispatch(std::shared_ptr<Dispatch> d) {
  RegularTaskState& state = *d->state;
  while (d->next_index < d->calls.size()) {
    auto processing = process_call(d, d->next_index);
    StageEnd ended = co_await std::move(processing);
    if (ended.kind == StageEnd::Kind::end) {
      auto ending = end_with(d, std::move(ended.outcome));
      co_return co_await std::move(ending);
    }
    ++d->next_index;
    if (d->next_index < d->calls.size() && state.run.steering_enabled && state.run.steering_interrupts_dispatch) {
      bool applied = false;
      auto steering = apply_steering(d, &applied);
      auto stopped = co_await std::move(steering);
      if (stopped) {
        auto ending = end_with(d, std::move(stopped));
        co_return co_await std::move(ending);
      }
      if (applied) {
        auto filling = fill_interrupted(state, d->calls, d->answered);
        co_await std::move(filling);
        auto finishing = finish_dispatch(d, false);
        co_return co_await std::move(finishing);
      }
    }
  }
  auto finishing = finish_dispatch(d, true);
  co_return co_await std::move(finishing);
}

asio::awaitable<DispatchOutcome> ready_outcome(DispatchOutcome outcome) { co_return outcome; }

asio::awaitable<DispatchOutcome> unwrap(std::shared_ptr<Dispatch> d) {
  auto running = run_dispatch(std::move(d));
  std::shared_ptr<DispatchOutcome> outcome = co_await std::move(running);
  co_return std::move(*outcome);
}

}  // namespace dispatch_detail

boost::asio::awaitable<DispatchOutcome> dispatch_tool_calls(RegularTaskState* state, std::uint64_t catalog_generation,
                                                            std::optional<std::string> request_tag,
                                                            DispatchOptions options) {
  using namespace dispatch_detail;
  if (state == nullptr) return ready_outcome(DispatchStopped{std::string(kMissingTaskState)});
  state->finish_requested = false;
  auto d = std::make_shared<Dispatch>();
  d->state = state;
  d->calls = state->completion.tool_calls;
  d->generation = catalog_generation;
  d->request_tag = std::move(request_tag);
  d->options = options;
  auto catalog = tools_core::freeze_dispatch_catalog(state->catalog_cache, state->frozen_specs, catalog_generation);
  if (!catalog) {
    if (catalog.error().code) return ready_outcome(DispatchFailedCoded{*catalog.error().code, catalog.error().message});
    return ready_outcome(DispatchFailedText{catalog.error().message});
  }
  d->catalog = std::move(*catalog);
  state->counters.total_tool_calls = saturating_add(state->counters.total_tool_calls, d->calls.size());
  d->start = Clock::now();
  return unwrap(std::move(d));
}

}  // namespace hadrel::app::agent_run
