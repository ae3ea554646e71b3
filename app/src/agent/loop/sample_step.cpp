#include <hadrel_lib/agent/loop/sample_step.hpp>

#include <limits>
#include <mutex>

#include <fmt/format.h>

#include <hadrel_agent_core/context/internal_context.hpp>
#include <hadrel_agent_core/context/request_messages.hpp>
#include <hadrel_agent_core/context/session_context.hpp>
#include <hadrel_agent_runtime/run_event.hpp>
#include <hadrel_agent_runtime/run_event_sink.hpp>
#include <hadrel_core/core_state.hpp>
#include <hadrel_lib/agent/context/request_context_host.hpp>
#include <hadrel_lib/agent/loop/history_refresh.hpp>
#include <hadrel_lib/agent/loop/model_error_policy.hpp>
#include <hadrel_lib/agent/loop/max_mode.hpp>
#include <hadrel_lib/agent/loop/model_phases.hpp>
#include <hadrel_lib/agent/loop/request_fingerprints.hpp>
#include <hadrel_lib/agent/loop/run_budget_gate.hpp>
#include <hadrel_lib/agent/loop/sample_failure.hpp>
#include <hadrel_lib/agent/loop/sample_guards.hpp>
#include <hadrel_lib/agent/compaction/compaction_runtime.hpp>
#include <hadrel_lib/agent/compaction/compaction_step.hpp>
#include <hadrel_lib/agent/korrin/decision_pickup.hpp>
#include <hadrel_lib/agent/loop/step_operations.hpp>
#include <hadrel_lib/agent/run/run_store.hpp>
#include <hadrel_lib/agent/run/tool_dispatch_pipeline.hpp>
#include <hadrel_lib/agent/tools/request_tool_exposure_memo.hpp>
#include <hadrel_lib/agent/vision/vision_routing.hpp>
#include <hadrel_llm/upstream_error.hpp>
#include <hadrel_repos/messages_repo.hpp>
#include <hadrel_tools_core/catalog/catalog_freeze_cache.hpp>
#include <hadrel_util/text.hpp>

namespace hadrel::app::agent_loop {
namespace sample_step_detail {

// Passes every event on and keeps the reasoning text the model streamed.
class ReasoningTap final : public agent_runtime::RunEventSink {
 public:
  explicit ReasoningTap(std::shared_ptr<agent_runtime::RunEventSink> inner) : inner_(std::move(inner)) {}
  void emit(agent_runtime::RunEvent event) override {
    keep(event);
    if (inner_) inner_->emit(std::move(event));
  }
  void emit_at(agent_runtime::RunEvent event, std::uint64_t first, std::uint64_t second) override {
    keep(event);
    if (inner_) inner_->emit_at(std::move(event), first, second);
  }
  void emit_journaled(const agent_runtime::JournaledRunEvent& entry) override {
    if (inner_) inner_->emit_journaled(entry);
  }
  std::string reasoning() const {
    std::lock_guard guard(mutex_);
    return reasoning_;
  }

 private:
  void keep(const agent_runtime::RunEvent& event) {
    if (const auto* thinking = event.get_if<agent_runtime::ThinkingEvent>()) {
      std::lock_guard guard(mutex_);
      reasoning_ += thinking->text;
    }
  }
  std::shared_ptr<agent_runtime::RunEventSink> inner_;
  mutable std::mutex mutex_;
  std::string reasoning_;
};

SampleOutcome ended(LoopFailure failure) { return SampleEnded{std::move(failure)}; }

// The run's tool exposure for this request: mode, deferral and the turn's situation decide.
// The run's memo hands out the previous table while none of them changed.
SharedToolTable default_tools(LoopState& state) {
  if (!state.task->registry) return std::make_shared<const std::vector<llm::LlmToolDef>>();
  agent_tools::RequestToolExposureInput input;
  input.run_id = state.task->run.run_id;
  input.session_id = state.task->run.session_id;
  input.run_mode = state.task->run.run_mode;
  input.tools = state.task->registry->tools();
  input.messages = state.history;
  if (!state.sample.tool_exposure) state.sample.tool_exposure = std::make_shared<agent_tools::RequestToolExposureMemo>();
  return state.sample.tool_exposure->expose(input, agent_core::ExposureSwitches::from_environment());
}

SharedToolTable exposed_tools(LoopState& state) {
  if (!state.services.expose_tools) return default_tools(state);
  return std::make_shared<const std::vector<llm::LlmToolDef>>(state.services.expose_tools(state));
}

// Counted only for the messages that changed since the previous turn.
std::vector<std::uint64_t> token_estimates(LoopState& state) {
  return state.model_call.token_memo->history_text_tokens(state.history);
}

// The part of the context window the history may fill when nothing narrower is known.
constexpr std::uint64_t kDefaultHistoryBudget = 96000;

struct SampleWork {
  std::expected<void, std::string> gate;
  db::DbStatus history;
  SharedToolTable table;  // the request's tools
  std::optional<SampleOutcome> early;
  ContextOutcome assembled;
  std::optional<std::string> frozen_error;
  std::vector<agent_core::ModelSelection> candidates;
  agent_run::ModelCallRequest request;
  std::shared_ptr<ReasoningTap> tap;
  agent_core::ModelCallResult result;
  std::optional<std::string> interrupted_error;
  StepCompletion completion;
  SampledRequest sampled;
};

// The request from the assembled context: messages, the frozen tool table and the candidates.
void prepare_request(LoopState& state, SampleWork& w) {
  TurnContext& context = std::get<TurnContext>(w.assembled);
  std::string system_prompt = std::move(context.system_prompt);
  state.context_views = std::move(context.views);
  for (const auto& note : context.notes) push_internal_context_note(system_prompt, note);
  note_request_fingerprints(state, system_prompt, w.table);
  // No skill catalogue, run store or loaded experts reach a run in this build;
  // experts are read from their folders.
  const agent_context::RequestContextHost env(agent_context::RequestContextHostParts{});
  agent_core::RequestMessages built = agent_core::build_request_messages(
      system_prompt, state.history, token_estimates(state), kDefaultHistoryBudget,
      agent_vision::request_accepts_images(state), env, true, state.message_memo.get());
  auto frozen = tools_core::freeze_sample_catalog(state.task->catalog_cache, w.table);
  if (!frozen) {
    w.frozen_error = std::move(frozen.error());
    return;
  }
  state.catalog_generation = (*frozen)->generation;
  state.task->frozen_specs = w.table;
  w.candidates = state.candidates;
  if (state.model_override) w.candidates.insert(w.candidates.begin(), *state.model_override);
  if (!w.candidates.empty()) state.current_model_id = w.candidates.front().model_id;
  w.request.messages = std::move(built.messages);
  w.request.tools = llm::SharedList<llm::LlmToolDef>(w.table);
}

StepCompletion completion_of(llm::LlmCompletion result, std::string reasoning) {
  StepCompletion completion;
  completion.raw_text = result.text;
  completion.text = agent_core::strip_internal_context(result.text);
  completion.reasoning = std::move(reasoning);
  completion.tool_calls = std::move(result.tool_calls);
  completion.finish_reason = std::move(result.finish_reason);
  completion.usage = result.usage;
  completion.extras = std::move(result.extras);
  return completion;
}

// The run's record of the completion: act_ui arguments, the compacted flag and the final text.
void finish_completion(LoopState& state, StepCompletion& completion) {
  for (const auto& tool_call : completion.tool_calls) {
    if (tool_call.name == "act_ui") state.act_ui_arguments.emplace_back(tool_call.id, tool_call.arguments);
  }
  completion.context_compacted = state.context_compacted;
  state.context_compacted = false;
  state.final_assistant_text = completion.text;
  state.task->completion.text = completion.text;
  state.task->completion.tool_calls = completion.tool_calls;
  state.task->completion.finish_reason = completion.finish_reason;
  if (state.sample.completed_samples != std::numeric_limits<std::uint32_t>::max()) ++state.sample.completed_samples;
}

}  // namespace sample_step_detail

void push_internal_context_note(std::string& buffer, std::string_view note) {
  if (util::is_blank(note)) return;
  if (buffer.empty()) {
    buffer = std::string(note);
    return;
  }
  const auto at = buffer.find(agent_core::kInternalContextCloseTag);
  if (at == std::string::npos) {
    buffer += "\n";
    buffer += note;
    return;
  }
  buffer.insert(at, "\n" + std::string(note) + "\n");
}

TurnContext default_turn_context(LoopState& state) {
  TurnContext context;
  context.system_prompt = state.system_prompt;
  context.notes = std::move(state.notes());
  state.notes().clear();
  return context;
}

boost::asio::awaitable<SampleOutcome> sample_step(LoopState& state) {
  using namespace sample_step_detail;
  if (!state.task) co_return ended(LoopFailure::plain(std::string(agent_run::kMissingTaskState)));
  agent_run::RegularTaskState& task = *state.task;
  // The step's large values live outside the coroutine frame.
  auto w = std::make_unique<SampleWork>();
  open_sample_budget(state);

  // Pause gate.
  if (state.services.wait_until_run_active) {
    auto gate = state.services.wait_until_run_active(state);
    auto into_gate = await_into(std::move(gate), w->gate);
    co_await std::move(into_gate);
    if (!w->gate) {
      if (task.cancel.is_cancelled() || w->gate.error().find("cancel") != std::string::npos) {
        co_return ended(LoopFailure::cancelled());
      }
      co_return ended(LoopFailure::plain(w->gate.error()));
    }
  } else if (task.cancel.is_cancelled()) {
    co_return ended(LoopFailure::cancelled());
  }
  agent_core::resume_active_clock(task.budget_tracker);

  // History and the tools of the request.
  {
    auto loading = refresh_history(state);
    auto into_loading = await_into(std::move(loading), w->history);
    co_await std::move(into_loading);
    if (!w->history) co_return ended(LoopFailure::plain(std::string(kReadMessagesFailed) + w->history.error().text()));
  }
  w->table = shape_request_tools(state, exposed_tools(state));
  state.tool_names.clear();
  for (const auto& tool : *w->table) state.tool_names.push_back(tool.name);

  {
    auto gating = run_budget_gate(state);
    auto into_gating = await_into(std::move(gating), w->early);
    co_await std::move(into_gating);
    if (w->early) co_return std::move(*w->early);
  }

  for (const auto& step : state.services.before_request) {
    if (!step) continue;
    auto running = step(state);
    auto into_running = await_into(std::move(running), w->early);
    co_await std::move(into_running);
    if (w->early) co_return std::move(*w->early);
  }
  if (task.cancel.is_cancelled()) co_return ended(LoopFailure::cancelled());

  {
    auto firing = fire_lifecycle_point(state, LifecyclePoint::request_assembling);
    co_await std::move(firing);
    auto loading = refresh_history(state);
    auto into_loading = await_into(std::move(loading), w->history);
    co_await std::move(into_loading);
    if (!w->history) co_return ended(LoopFailure::plain(std::string(kReadMessagesFailed) + w->history.error().text()));
    if (state.compaction) agent_compaction::reload_compact_view(*state.compaction, state.history);
    prepare_reloaded_history(state);
  }

  {
    auto picking = agent_korrin::pick_up_decision_advice(state);
    co_await std::move(picking);
  }
  model_phase_step(state);

  // Context assembly.
  if (state.services.assemble_context) {
    auto assembling = state.services.assemble_context(state);
    auto into_assembling = await_into(std::move(assembling), w->assembled);
    co_await std::move(into_assembling);
  } else {
    w->assembled = default_turn_context(state);
  }
  if (std::holds_alternative<ContextStale>(w->assembled)) co_return SampleAgain{};
  if (auto* failure = std::get_if<LoopFailure>(&w->assembled)) co_return ended(std::move(*failure));
  {
    auto pruning = agent_compaction::prune_and_compact(state, std::get<TurnContext>(w->assembled));
    auto into_pruning = await_into(std::move(pruning), w->early);
    co_await std::move(into_pruning);
    if (w->early) co_return std::move(*w->early);
  }
  prepare_request(state, *w);
  if (w->frozen_error) co_return ended(LoopFailure::plain(std::move(*w->frozen_error)));
  if (w->candidates.empty()) co_return ended(not_available("a model route for this run"));
  {
    auto routing = agent_vision::route_request_images(state, w->request.messages.edit());
    auto into_routing = await_into(std::move(routing), w->early);
    co_await std::move(into_routing);
    if (w->early) co_return std::move(*w->early);
  }
  {
    auto announcing = emit_request_events(state, w->request.messages, w->request.tools);
    auto into_announcing = await_into(std::move(announcing), w->sampled.usage);
    co_await std::move(into_announcing);
  }

  {
    auto firing = fire_lifecycle_point(state, LifecyclePoint::request_ready);
    co_await std::move(firing);
  }

  // The model call.
  state.sample.request_started = std::chrono::steady_clock::now();
  w->tap = std::make_shared<ReasoningTap>(task.events);
  agent_run::ModelCallContext& call = state.model_call;
  call.run_id = task.run.run_id;
  call.session_id = task.run.session_id;
  call.sink = w->tap;
  call.cancel = task.cancel;
  call.system_notes = &state.notes();
  if (!call.budget) call.budget = std::make_shared<agent_run::RecoveryBudget>();
  {
    auto calling = agent_run::stream_with_failover(call, w->request, w->candidates);
    auto into_calling = await_into(std::move(calling), w->result);
    co_await std::move(into_calling);
  }
  call.sink = task.events;
  // After a recovery the list starts with the candidate that answered.
  w->sampled.messages = &w->request.messages.get();
  w->sampled.tools = &w->request.tools.get();
  if (!w->candidates.empty()) w->sampled.selection = w->candidates.front();
  if (!state.model_override) state.candidates = std::move(w->candidates);

  if (!w->result) {
    auto deciding = model_error_outcome(state, w->result.error(), w->sampled);
    w->early.emplace();
    auto into_deciding = await_into(std::move(deciding), *w->early);
    co_await std::move(into_deciding);
    co_return std::move(*w->early);
  }

  if (task.cancel.is_cancelled()) {
    auto persisting = persist_interrupted_answer(state, std::move(w->result->text));
    auto into_persisting = await_into(std::move(persisting), w->interrupted_error);
    co_await std::move(into_persisting);
    if (w->interrupted_error) co_return ended(LoopFailure::plain(std::move(*w->interrupted_error)));
    co_return ended(LoopFailure::cancelled());
  }

  w->completion = completion_of(std::move(*w->result), w->tap->reasoning());
  {
    auto checking = check_completion(state, w->completion, w->sampled);
    auto into_checking = await_into(std::move(checking), w->early);
    co_await std::move(into_checking);
    if (w->early) co_return std::move(*w->early);
  }
  {
    auto improving = run_max_mode(state, w->completion, w->sampled);
    co_await std::move(improving);
  }
  finish_completion(state, w->completion);
  co_return SampleCompletion{std::move(w->completion)};
}

boost::asio::awaitable<SampleOutcome> poll_sample_step(LoopState& state) {
  if (state.test_outcomes) {
    if (state.test_outcomes->empty()) co_return SampleEnded{LoopFailure::plain(std::string(kNoSample))};
    SampleOutcome next = std::move(state.test_outcomes->front());
    state.test_outcomes->pop_front();
    co_return next;
  }
  if (state.has_lifecycle()) {
    auto firing = fire_lifecycle_point(state, LifecyclePoint::step_admitting);
    co_await std::move(firing);
    state.step_open = true;
  }
  auto sampling = sample_step(state);
  SampleOutcome outcome = co_await std::move(sampling);
  if (std::holds_alternative<SampleCompletion>(outcome)) co_return outcome;
  auto closing = close_open_step(state);
  co_await std::move(closing);
  co_return outcome;
}

}  // namespace hadrel::app::agent_loop
