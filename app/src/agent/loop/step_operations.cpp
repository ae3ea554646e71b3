#include <hadrel_lib/agent/loop/step_operations.hpp>

#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <hadrel_agent_runtime/run_event.hpp>
#include <hadrel_agent_runtime/run_event_sink.hpp>
#include <hadrel_core/core_state.hpp>
#include <hadrel_lib/agent/loop/model_phases.hpp>
#include <hadrel_lib/agent/run/run_store.hpp>
#include <hadrel_lib/agent/run/run_store_writes.hpp>
#include <hadrel_lib/agent/run/tool_dispatch_pipeline.hpp>
#include <hadrel_repos/messages_repo.hpp>
#include <hadrel_tools_core/steering_tools.hpp>
#include <hadrel_util/text.hpp>

namespace hadrel::app::agent_loop {
namespace step_operations_detail {

void redact_action(nlohmann::json& action) {
  for (const char* field : {"text", "value"}) {
    auto it = action.find(field);
    if (it == action.end()) continue;
    const nlohmann::json removed = std::move(*it);
    action.erase(field);
    // A string becomes its length; other values are dropped without a trace of their content.
    if (removed.is_string()) {
      action[std::string(field) + "Chars"] = util::code_points(removed.get<std::string>()).size();
    }
  }
  for (const char* field : {"key", "keys", "shortcut"}) {
    if (action.contains(field)) {
      action.erase(field);
      action["keyboardInputRedacted"] = true;
      break;
    }
  }
}

}  // namespace step_operations_detail

repos::MessageRecord assistant_message_record(const std::string& run_id, const std::string& session_id,
                                              const StepCompletion& step) {
  repos::MessageRecord message;
  message.session_id = session_id;
  message.role = "assistant";
  message.content = step.text;
  message.run_id = run_id;
  if (!step.reasoning.empty()) message.thinking = step.reasoning;
  if (!step.tool_calls.empty()) {
    std::vector<repos::ToolCall> calls;
    for (const auto& call : step.tool_calls) {
      repos::ToolCall stored;
      stored.id = call.id;
      stored.name = call.name;
      stored.arguments = call.name == "act_ui" ? redact_act_ui_arguments(call.arguments) : call.arguments;
      stored.provider_data = call.extras;
      calls.push_back(std::move(stored));
    }
    message.tool_calls = std::move(calls);
  }
  if (step.extras) message.provider_data = step.extras;
  return message;
}

db::DbResult<std::string> append_message_now(db::DbConnection& conn, repos::MessageRecord message) {
  auto stored = agent_run::append_message_in_one_write(conn, std::move(message));
  if (!stored) return std::unexpected(std::move(stored.error()));
  return std::move(stored->id);
}

namespace step_operations_detail {

// Store jobs are named types: a lambda in a coroutine frame has no linkage in unity builds.
struct AppendMessageJob {
  repos::MessageRecord message;
  db::DbResult<std::string> operator()(db::DbConnection& conn) { return append_message_now(conn, std::move(message)); }
};

void emit_message_final(agent_runtime::RunEventSink* sink, const std::string& run_id, const std::string& message_id,
                        const StepCompletion& step) {
  if (!sink || (step.text.empty() && step.reasoning.empty())) return;
  agent_runtime::MessageFinalEvent event;
  event.run_id = run_id;
  event.message_id = message_id;
  event.text = step.text;
  event.interrupted = false;
  sink->emit(std::move(event));
}

struct ToolResultJob {
  std::string call_id;
  std::optional<std::string> operator()(db::DbConnection& conn) const {
    auto row = conn.query_row("SELECT content FROM messages WHERE role = 'tool' AND tool_call_id = ? "
                              "ORDER BY created_at DESC LIMIT 1",
                              {db::DbValue::text(call_id)});
    if (!row || !*row) return std::nullopt;
    auto text = (*row)->get_string(0);
    if (!text) return std::nullopt;
    return std::move(*text);
  }
};

// The finish tool's result text of the step, read back from the session.
boost::asio::awaitable<std::optional<std::string>> finish_result(LoopState& state, std::string call_id) {
  if (!state.task || !state.task->store) co_return std::nullopt;
  auto reading = agent_run::run_store_job(state.task->store, ToolResultJob{std::move(call_id)});
  co_return co_await std::move(reading);
}

}  // namespace step_operations_detail

std::string redact_act_ui_arguments(std::string_view arguments) {
  nlohmann::json value = nlohmann::json::parse(arguments, nullptr, false);
  if (value.is_discarded()) return R"({"actions":"<redacted>"})";
  if (value.is_object()) {
    auto actions = value.find("actions");
    if (actions != value.end() && actions->is_array()) {
      for (auto& action : *actions) {
        if (action.is_object()) step_operations_detail::redact_action(action);
      }
    }
  }
  return value.dump();
}

boost::asio::awaitable<db::DbResult<std::string>> append_message(std::shared_ptr<core::CoreConnection> store,
                                                               repos::MessageRecord message) {
  return agent_run::run_store_job(std::move(store), step_operations_detail::AppendMessageJob{std::move(message)});
}

LoopFailure persist_failure(const db::DbError& error, std::string_view context) {
  const std::string detail = fmt::format("{}：{}", context, error.text());
  if (db::db_error_is_storage_full(error)) {
    LoopFailure failure = LoopFailure::coded("STORAGE_FULL", std::string(kStorageFullMessage));
    failure.category = "storage_full";
    failure.detail = detail;
    return failure;
  }
  return LoopFailure::plain(detail);
}

boost::asio::awaitable<std::expected<std::string, db::DbError>> store_assistant_message(
    std::shared_ptr<core::CoreConnection> store, std::string run_id, std::string session_id,
    std::shared_ptr<agent_runtime::RunEventSink> sink, const StepCompletion& step) {
  auto appending = append_message(std::move(store), assistant_message_record(run_id, session_id, step));
  auto stored = co_await std::move(appending);
  if (!stored) co_return std::unexpected(stored.error());
  step_operations_detail::emit_message_final(sink.get(), run_id, *stored, step);
  co_return std::move(*stored);
}

boost::asio::awaitable<std::expected<void, LoopFailure>> persist_turn_assistant_message(LoopState& state,
                                                                                       const StepCompletion& step) {
  ++state.step_counter;
  if (state.task) state.task->counters.step_counter = state.step_counter;
  if (!state.task || !state.task->store || state.task->run.run_id.empty() || state.task->run.session_id.empty()) {
    co_return std::expected<void, LoopFailure>{};
  }
  std::expected<std::string, db::DbError> stored;
  if (auto early = std::exchange(state.stored_step_message, std::nullopt)) {
    // Appended with the step's usage row; only its event is left.
    stored = std::move(*early);
    if (stored) step_operations_detail::emit_message_final(state.task->events.get(), state.task->run.run_id, *stored, step);
  } else {
    auto storing = store_assistant_message(state.task->store, state.task->run.run_id, state.task->run.session_id,
                                           state.task->events, step);
    stored = co_await std::move(storing);
  }
  if (!stored) co_return std::unexpected(persist_failure(stored.error(), kPersistAssistantFailed));
  state.last_assistant_message_id = *stored;
  state.task->assistant_message_id = *stored;
  co_return std::expected<void, LoopFailure>{};
}

void emit_draft_reset(LoopState& state) {
  if (auto sink = state.sink()) sink->emit(agent_runtime::MessageResetEvent{state.run_id(), "tool_companion"});
}

void emit_confirming_phase(LoopState& state) {
  if (auto sink = state.sink()) {
    agent_runtime::RunPhaseEvent event;
    event.run_id = state.run_id();
    event.phase = "confirming";
    sink->emit(std::move(event));
  }
}

boost::asio::awaitable<void> close_open_step(LoopState& state) {
  const bool was_open = state.step_open;
  state.step_open = false;
  if (!was_open || !state.has_lifecycle()) co_return;
  auto firing = fire_lifecycle_point(state, LifecyclePoint::step_completed);
  co_await std::move(firing);
}

boost::asio::awaitable<std::expected<DispatchFlags, LoopFailure>> dispatch_with_task_state(
    LoopState& state, const std::vector<llm::LlmToolCall>& calls) {
  using Result = std::expected<DispatchFlags, LoopFailure>;
  if (!state.task) co_return Result{std::unexpected(LoopFailure::plain(std::string(agent_run::kMissingTaskState)))};
  state.task->completion.tool_calls = calls;
  agent_run::DispatchOptions options;
  if (state.phases) options.tool_output_cap = state.phases->tool_output_cap;
  auto dispatching =
      agent_run::dispatch_tool_calls(state.task, state.catalog_generation, state.last_assistant_message_id, options);
  agent_run::DispatchOutcome outcome = co_await std::move(dispatching);
  if (const auto* go_on = std::get_if<agent_run::DispatchContinue>(&outcome)) {
    // A finish that is not yet confirmed goes to the settlement; a confirmed one ends the turn.
    co_return Result{DispatchFlags{go_on->finish_requested && !go_on->finish_confirmed, go_on->finish_confirmed}};
  }
  if (std::holds_alternative<agent_run::DispatchCancelled>(outcome)) co_return Result{std::unexpected(LoopFailure::cancelled())};
  if (const auto* stopped = std::get_if<agent_run::DispatchStopped>(&outcome)) {
    co_return Result{std::unexpected(LoopFailure::plain(stopped->message))};
  }
  if (const auto* failed = std::get_if<agent_run::DispatchFailedStop>(&outcome)) {
    LoopFailure failure = LoopFailure::coded(failed->stop.code, failed->stop.message);
    failure.detail = failed->stop.detail;
    co_return Result{std::unexpected(std::move(failure))};
  }
  if (const auto* text = std::get_if<agent_run::DispatchFailedText>(&outcome)) {
    co_return Result{std::unexpected(LoopFailure::plain(text->text))};
  }
  const auto& coded = std::get<agent_run::DispatchFailedCoded>(outcome);
  co_return Result{std::unexpected(LoopFailure::coded(coded.code, coded.message))};
}

boost::asio::awaitable<std::expected<DispatchFlags, LoopFailure>> dispatch_step(LoopState& state,
                                                                               const StepCompletion& step) {
  ++state.dispatch_counter;
  if (state.stored_dispatch_outcome) co_return *state.stored_dispatch_outcome;
  std::expected<DispatchFlags, LoopFailure> result;
  if (state.services.dispatch_tools) {
    auto dispatching = state.services.dispatch_tools(state, step.tool_calls);
    result = co_await std::move(dispatching);
  } else {
    auto dispatching = dispatch_with_task_state(state, step.tool_calls);
    result = co_await std::move(dispatching);
  }
  if (result && (result->settle || result->finished)) {
    for (const auto& call : step.tool_calls) {
      if (call.name != "finish") continue;
      auto reading = step_operations_detail::finish_result(state, call.id);
      std::optional<std::string> text = co_await std::move(reading);
      state.finish_called = true;
      if (text && util::trim_unicode(*text).starts_with(tools_core::kFinishMarker)) state.finish_text = *text;
    }
  }
  auto closing = close_open_step(state);
  co_await std::move(closing);
  co_return result;
}

}  // namespace hadrel::app::agent_loop
