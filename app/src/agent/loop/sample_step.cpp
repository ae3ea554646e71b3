#include <hadrel_lib/agent/loop/sample_step.hpp>

#include <mutex>

#include <fmt/format.h>

#include <hadrel_agent_core/context/internal_context.hpp>
#include <hadrel_agent_core/context/request_messages.hpp>
#include <hadrel_agent_core/context/session_context.hpp>
#include <hadrel_agent_runtime/run_event.hpp>
#include <hadrel_agent_runtime/run_event_sink.hpp>
#include <hadrel_core/core_state.hpp>
#include <hadrel_lib/agent/loop/step_operations.hpp>
#include <hadrel_lib/agent/run/run_store.hpp>
#include <hadrel_lib/agent/run/tool_dispatch_pipeline.hpp>
#include <hadrel_llm/upstream_error.hpp>
#include <hadrel_repos/messages_repo.hpp>
#include <hadrel_tools_core/catalog/tool_spec_index.hpp>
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

using History = db::DbResult<std::vector<repos::MessageRecord>>;

boost::asio::awaitable<History> load_history(LoopState& state) {
  if (!state.task->store) co_return History{std::vector<repos::MessageRecord>{}};
  auto job = [session_id = state.task->run.session_id](db::DbConnection& conn) {
    return repos::list_session_messages(conn, session_id);
  };
  auto reading = agent_run::run_store_job(state.task->store, std::move(job));
  co_return co_await std::move(reading);
}

SampleOutcome ended(LoopFailure failure) { return SampleEnded{std::move(failure)}; }

std::vector<llm::LlmToolDef> default_tools(LoopState& state) {
  if (!state.task->registry) return {};
  return state.task->registry->exposed_tool_defs();
}

// The run's cancelled reply: a streamed text is kept as an interrupted assistant message.
boost::asio::awaitable<std::optional<std::string>> persist_interrupted(LoopState& state, std::string text) {
  if (util::is_blank(text) || !state.task->store) co_return std::nullopt;
  repos::MessageRecord message;
  message.session_id = state.task->run.session_id;
  message.run_id = state.task->run.run_id;
  message.role = "assistant";
  message.content = text;
  auto job = [message = std::move(message)](db::DbConnection& conn) mutable {
    return repos::append_session_message(conn, std::move(message));
  };
  auto appending = agent_run::run_store_job(state.task->store, std::move(job));
  auto stored = co_await std::move(appending);
  if (!stored) co_return stored.error().text();
  if (state.task->events) {
    agent_runtime::MessageFinalEvent event;
    event.run_id = state.task->run.run_id;
    event.message_id = stored->id;
    event.text = std::move(text);
    event.interrupted = true;
    state.task->events->emit(std::move(event));
  }
  co_return std::nullopt;
}

std::vector<std::uint64_t> token_estimates(const std::vector<repos::MessageRecord>& history) {
  std::vector<std::uint64_t> estimates;
  estimates.reserve(history.size());
  for (const auto& message : history) estimates.push_back(agent_core::estimate_text_tokens(message.content));
  return estimates;
}

// The part of the context window the history may fill when nothing narrower is known.
constexpr std::uint64_t kDefaultHistoryBudget = 96000;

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

  // Pause gate.
  if (state.services.wait_until_run_active) {
    auto gate = state.services.wait_until_run_active(state);
    auto active = co_await std::move(gate);
    if (!active) {
      if (task.cancel.is_cancelled() || active.error().find("cancel") != std::string::npos) {
        co_return ended(LoopFailure::cancelled());
      }
      co_return ended(LoopFailure::plain(active.error()));
    }
  } else if (task.cancel.is_cancelled()) {
    co_return ended(LoopFailure::cancelled());
  }

  // History and the tools of the request.
  {
    auto loading = load_history(state);
    History history = co_await std::move(loading);
    if (!history) co_return ended(LoopFailure::plain(std::string(kReadMessagesFailed) + history.error().text()));
    state.history = std::move(*history);
  }
  std::vector<llm::LlmToolDef> tools = state.services.expose_tools ? state.services.expose_tools(state) : default_tools(state);

  for (const auto& step : state.services.before_request) {
    if (!step) continue;
    auto running = step(state);
    std::optional<SampleOutcome> outcome = co_await std::move(running);
    if (outcome) co_return std::move(*outcome);
  }
  if (task.cancel.is_cancelled()) co_return ended(LoopFailure::cancelled());

  {
    auto firing = poll_lifecycle_hook_point(state.lifecycle, LifecyclePoint::request_assembling);
    co_await std::move(firing);
    auto loading = load_history(state);
    History history = co_await std::move(loading);
    if (!history) co_return ended(LoopFailure::plain(std::string(kReadMessagesFailed) + history.error().text()));
    state.history = std::move(*history);
  }

  // Context assembly.
  ContextOutcome assembled;
  if (state.services.assemble_context) {
    auto assembling = state.services.assemble_context(state);
    assembled = co_await std::move(assembling);
  } else {
    assembled = default_turn_context(state);
  }
  if (std::holds_alternative<ContextStale>(assembled)) co_return SampleAgain{};
  if (auto* failure = std::get_if<LoopFailure>(&assembled)) co_return ended(std::move(*failure));
  TurnContext context = std::move(std::get<TurnContext>(assembled));

  // The request.
  std::string system_prompt = context.system_prompt;
  for (const auto& note : context.notes) push_internal_context_note(system_prompt, note);
  agent_core::RequestBuildEnv env;
  agent_core::RequestMessages built = agent_core::build_request_messages(
      system_prompt, state.history, token_estimates(state.history), kDefaultHistoryBudget, false, env);
  auto frozen = tools_core::freeze_sample_catalog(tools);
  if (!frozen) co_return ended(LoopFailure::plain(frozen.error()));
  state.catalog_generation = frozen->generation;
  task.frozen_specs = tools;

  std::vector<agent_core::ModelSelection> candidates = state.candidates;
  if (state.model_override) candidates.insert(candidates.begin(), *state.model_override);
  if (candidates.empty()) co_return ended(not_available("a model route for this run"));
  state.current_model_id = candidates.front().model_id;

  {
    auto firing = poll_lifecycle_hook_point(state.lifecycle, LifecyclePoint::request_ready);
    co_await std::move(firing);
  }

  // The model call.
  auto tap = std::make_shared<ReasoningTap>(task.events);
  agent_run::ModelCallContext& call = state.model_call;
  call.run_id = task.run.run_id;
  call.session_id = task.run.session_id;
  call.sink = tap;
  call.cancel = task.cancel;
  call.system_notes = &state.notes();
  if (!call.budget) call.budget = std::make_shared<agent_run::RecoveryBudget>();
  agent_run::ModelCallRequest request;
  request.messages = std::move(built.messages);
  request.tools = tools;
  auto calling = agent_run::stream_with_failover(call, request, candidates);
  agent_core::ModelCallResult result = co_await std::move(calling);
  call.sink = task.events;
  if (!state.model_override) state.candidates = std::move(candidates);

  if (!result) {
    auto firing = poll_lifecycle_hook_point(state.lifecycle, LifecyclePoint::request_error);
    co_await std::move(firing);
    if (task.cancel.is_cancelled()) co_return ended(LoopFailure::cancelled());
    if (state.services.model_error_policy) {
      auto deciding = state.services.model_error_policy(state, result.error());
      co_return co_await std::move(deciding);
    }
    const llm::LlmCallError& error = result.error();
    LoopFailure failure = LoopFailure::coded(std::string(llm::llm_error_code_for_kind(error.kind)), error.message);
    failure.error_kind = error.kind;
    failure.detail = error.detail;
    failure.retryable = error.retryable;
    co_return ended(std::move(failure));
  }

  if (task.cancel.is_cancelled()) {
    auto persisting = persist_interrupted(state, result->text);
    std::optional<std::string> failed = co_await std::move(persisting);
    if (failed) co_return ended(LoopFailure::plain(std::string(kInterruptedPersistFailed) + *failed));
    co_return ended(LoopFailure::cancelled());
  }

  StepCompletion completion;
  completion.raw_text = result->text;
  completion.text = agent_core::strip_internal_context(result->text);
  completion.reasoning = tap->reasoning();
  completion.tool_calls = std::move(result->tool_calls);
  completion.finish_reason = std::move(result->finish_reason);
  completion.usage = result->usage;
  completion.extras = std::move(result->extras);

  if (state.services.completion_checks) {
    auto checking = state.services.completion_checks(state, completion);
    std::optional<SampleOutcome> replaced = co_await std::move(checking);
    if (replaced) co_return std::move(*replaced);
  }

  for (const auto& tool_call : completion.tool_calls) {
    if (tool_call.name == "act_ui") state.act_ui_arguments.emplace_back(tool_call.id, tool_call.arguments);
  }
  completion.context_compacted = state.context_compacted;
  state.context_compacted = false;
  state.final_assistant_text = completion.text;
  task.completion.text = completion.text;
  task.completion.tool_calls = completion.tool_calls;
  task.completion.finish_reason = completion.finish_reason;
  co_return SampleCompletion{std::move(completion)};
}

boost::asio::awaitable<SampleOutcome> poll_sample_step(LoopState& state) {
  if (state.test_outcomes) {
    if (state.test_outcomes->empty()) co_return SampleEnded{LoopFailure::plain(std::string(kNoSample))};
    SampleOutcome next = std::move(state.test_outcomes->front());
    state.test_outcomes->pop_front();
    co_return next;
  }
  if (state.lifecycle) {
    auto firing = poll_lifecycle_hook_point(state.lifecycle, LifecyclePoint::step_admitting);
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
