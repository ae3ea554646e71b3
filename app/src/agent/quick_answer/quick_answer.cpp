#include <hadrel_lib/agent/quick_answer/quick_answer.hpp>

#include <hadrel_agent_core/context/internal_context.hpp>
#include <hadrel_agent_core/context/runtime_observation.hpp>
#include <hadrel_agent_core/context/session_context.hpp>
#include <hadrel_agent_core/policy/continuation_nudge.hpp>
#include <hadrel_agent_core/policy/stop_evaluation.hpp>
#include <hadrel_agent_runtime/message_queue.hpp>
#include <hadrel_agent_runtime/run_event.hpp>
#include <hadrel_db/connection.hpp>
#include <hadrel_lib/agent/loop/step_operations.hpp>
#include <hadrel_lib/agent/loop/turn_driver.hpp>
#include <hadrel_lib/agent/run/llm_stream.hpp>
#include <hadrel_lib/agent/run/params.hpp>
#include <hadrel_lib/agent/run/terminal_ledger.hpp>
#include <hadrel_lib/agent/setup/loop_setup.hpp>
#include <hadrel_lib/agent/setup/run_cells.hpp>
#include <hadrel_llm/upstream_error.hpp>
#include <hadrel_tools_core/catalog/tool_spec_index.hpp>
#include <hadrel_types/provider_presets.hpp>
#include <hadrel_util/char_count.hpp>
#include <hadrel_util/text.hpp>

#include <algorithm>
#include <chrono>
#include <ctime>

// g++ 12 inlines the coroutine frame's class-specific operator new (which
// takes its memory from aligned_alloc) into some ramps and then reports the
// matching class-specific operator delete as a mismatch; the pair is correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace hadrel::app::quick_answer {
namespace quick_answer_detail {

using agent_core::StopVerdict;
using Kind = QuickAnswerOutcome::Kind;

QuickAnswerOutcome outcome(Kind kind, std::string code = {}, std::string message = {}) {
  return QuickAnswerOutcome{kind, std::move(code), std::move(message)};
}

std::string local_date() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &tm);
  return text;
}

// The request size in estimated tokens: every message's text and the tool definitions.
std::uint64_t request_tokens(const std::vector<llm::LlmMessage>& messages, const std::vector<llm::LlmToolDef>& tools) {
  std::uint64_t total = 0;
  for (const auto& m : messages) total += agent_core::estimate_text_tokens(m.content.value_or(""));
  for (const auto& t : tools) {
    total += agent_core::estimate_text_tokens(t.name) + agent_core::estimate_text_tokens(t.description) +
             agent_core::estimate_text_tokens(t.parameters.dump());
  }
  return total;
}

// The context budget of the run's window: 4000 to 512000 tokens, 64000 without a window.
std::uint64_t context_budget(std::uint64_t window) {
  if (window == 0) return 64000;
  return std::clamp<std::uint64_t>(window, 4000, 512000);
}

bool companion_reset_verdict(StopVerdict v) {
  return v == StopVerdict::ContinueEmpty || v == StopVerdict::ContinueReasoningOnly ||
         v == StopVerdict::ContinuePostCompact || v == StopVerdict::ContinuePendingWork ||
         v == StopVerdict::ContinueUnconfirmed || v == StopVerdict::ContinueShortQa;
}

bool unsaved_stop_verdict(StopVerdict v) {
  return v == StopVerdict::ContinueEmpty || v == StopVerdict::ContinueReasoningOnly ||
         v == StopVerdict::ContinuePostCompact || v == StopVerdict::ContinuePendingWork ||
         v == StopVerdict::ContinueUnfinished;
}

bool incomplete_verdict(StopVerdict v) {
  const auto n = static_cast<std::uint8_t>(v);
  return (n >= 2 && n <= 6) || n == 9;
}

struct LightRun {
  std::shared_ptr<const agent_run::RunParams> run;
  std::shared_ptr<QuickAnswerServices> services;
  agent_core::ModelSelection selection;
  std::shared_ptr<QuickAnswerEventForwarder> forwarder;
  std::vector<llm::LlmMessage> messages;
  std::vector<llm::LlmToolDef> tools;
  std::string explicit_base;
  std::string plain_base;
  bool explicit_phase = false;
  bool hand_over = false;
  std::uint32_t light_calls = 0;
  agent_setup::QuickAnswerCarry carry;
  agent_core::StopNudgeCounters counters;
  agent_run::SessionStatsInputs stats;  // the light run's turn, steps and tokens
};

struct TurnEnd {
  enum class How { stop_word, hand_over, cancelled, failed, recover } how = How::stop_word;
  StopVerdict verdict = StopVerdict::ModelStop;
  std::string code;
  std::string message;
};

TurnEnd ended(TurnEnd::How how) {
  TurnEnd end;
  end.how = how;
  return end;
}

boost::asio::awaitable<std::expected<void, std::string>> append_light_answer(LightRun& light,
                                                                             const llm::LlmCompletion& completion) {
  agent_loop::StepCompletion step;
  step.text = agent_core::strip_internal_context(completion.text);
  step.raw_text = completion.text;
  step.tool_calls = completion.tool_calls;
  step.finish_reason = completion.finish_reason;
  step.usage = completion.usage;
  if (light.run->core) {
    auto storing = agent_loop::store_assistant_message(light.run->core->connection, light.run->run_id,
                                                       light.run->session_id, light.run->sink, step);
    auto stored = co_await std::move(storing);
    if (!stored) co_return std::unexpected(std::string(kLightAnswerSaveFailed) + "：" + stored.error().text());
  }
  llm::LlmMessage message;
  message.role = "assistant";
  message.content = completion.text;
  if (!completion.tool_calls.empty()) message.tool_calls.emplace();
  for (const auto& call : completion.tool_calls) {
    llm::LlmMessageToolCall c;
    c.id = call.id;
    c.name = call.name;
    c.arguments = call.arguments;
    message.tool_calls->push_back(std::move(c));
  }
  light.messages.push_back(std::move(message));
  co_return std::expected<void, std::string>{};
}

boost::asio::awaitable<agent_core::ModelCallResult> sample_light_turn(LightRun& light) {
  agent_core::ModelCompletionRequest request;
  request.selection = light.selection;
  request.messages = light.messages;
  request.tools = light.tools;
  if (light.explicit_phase) request.options = nlohmann::json{{"tool_choice", "required"}};
  request.cancel = light.run->cancel;
  agent_run::StreamBuffers buffers = agent_run::StreamBuffers::fresh(std::chrono::steady_clock::now());
  agent_run::StreamItemHandler handler(*light.forwarder, light.run->run_id, buffers, nullptr,
                                       [] { return std::chrono::steady_clock::now(); });
  auto calling = light.services->model_client->complete(std::move(request), handler.as_event_sink());
  const auto called = std::chrono::steady_clock::now();
  auto result = co_await std::move(calling);
  auto now = std::chrono::steady_clock::now();
  light.stats.turns = 1;
  ++light.stats.steps;
  light.stats.llm_ms += static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - called).count());
  if (result) {
    light.stats.input_tokens += result->usage.input_tokens.value_or(0);
    light.stats.output_tokens += result->usage.output_tokens.value_or(0);
  }
  agent_run::flush_text_buffer(*light.forwarder, light.run->run_id, buffers.pending_text, buffers.last_text_flush, now);
  agent_run::flush_reasoning_buffer(*light.forwarder, light.run->run_id, buffers.pending_reasoning,
                                    buffers.last_reasoning_flush, now);
  co_return result;
}

void emit(LightRun& light, agent_runtime::RunEvent event) { light.forwarder->emit(std::move(event)); }

// Runs the calls of one completion; the failing ending, or none to go on.
boost::asio::awaitable<std::optional<TurnEnd>> run_light_tool_batch(LightRun& light,
                                                                    const llm::LlmCompletion& completion) {
  const auto& run = *light.run;
  const bool has_request_work = std::any_of(completion.tool_calls.begin(), completion.tool_calls.end(),
                                            [](const auto& c) { return c.name == "request_work"; });
  for (std::size_t i = 0; i < completion.tool_calls.size(); ++i) {
    const auto& call = completion.tool_calls[i];
    if (run.cancel.is_cancelled()) {
      for (std::size_t j = i; j < completion.tool_calls.size(); ++j) {
        llm::LlmMessage closing;
        closing.role = "tool";
        closing.tool_call_id = completion.tool_calls[j].id;
        closing.content = "[系统] 工具调用已中断（用户停止或运行取消）。";
        light.messages.push_back(std::move(closing));
      }
      co_return ended(TurnEnd::How::cancelled);
    }
    if (light.carry.tool_calls < UINT64_MAX) ++light.carry.tool_calls;
    std::string result;
    bool is_error = false;
    if (light.explicit_phase && call.name == "request_answer") {
      result = request_answer_result(has_request_work);
      light.forwarder->hide_call(call.id);
      if (completion.tool_calls.size() == 1) ++light.carry.extra_classifier_calls;
    } else {
      emit(light, agent_runtime::ToolCallEvent{run.run_id, call.id, call.name, call.arguments});
      const bool light_tool = call.name == "web_search" || call.name == "web_fetch";
      const bool executes = light_tool && !has_request_work && !light.hand_over && light.light_calls < kLightToolCallLimit;
      if (!executes) {
        light.hand_over = true;
        result = call.name == "request_work" ? request_work_result() : std::string(kToolNotExecutedText);
      } else {
        auto arguments = nlohmann::json::parse(call.arguments.empty() ? "{}" : call.arguments, nullptr, false);
        if (call.name == "web_fetch" && arguments.is_object() && !arguments.contains("maxChars")) {
          arguments["maxChars"] = 3000;
        }
        LightToolResult executed;
        if (arguments.is_discarded()) {
          executed = {"tool arguments are not valid JSON", true};
        } else if (!light.services->tools) {
          executed = {"NOT_AVAILABLE_IN_BUILD: " + call.name + " is not available in this build", true};
        } else {
          auto executing = light.services->tools->execute(call.name, std::move(arguments), run.cancel);
          executed = co_await std::move(executing);
        }
        ++light.light_calls;
        if (executed.is_error) ++light.carry.failed_tool_calls;
        light.carry.last_call_failed = executed.is_error;
        result = std::move(executed.text);
        is_error = executed.is_error;
      }
      emit(light, agent_runtime::ToolResultEvent{run.run_id, call.id, result, is_error});
    }
    llm::LlmMessage tool_message;
    tool_message.role = "tool";
    tool_message.tool_call_id = call.id;
    tool_message.content = std::move(result);
    light.messages.push_back(std::move(tool_message));
  }
  if (light.explicit_phase && !light.hand_over) {
    // The decision phase ends: the answer streams next under the plain prompt with three tools.
    auto& system = light.messages.front();
    const std::string text = system.content.value_or("");
    const bool partition_ok = system.role == "system" && text.starts_with(light.explicit_base) &&
                              (text.size() == light.explicit_base.size() ||
                               text.compare(light.explicit_base.size(), 2, "\n\n") == 0);
    if (!partition_ok) {
      co_return TurnEnd{TurnEnd::How::failed, StopVerdict::ModelStop, std::string(tools_core::kToolCatalogStaleCode),
                        std::string(kDecisionPartitionMissing)};
    }
    system.content = light.plain_base + text.substr(light.explicit_base.size());
    std::erase_if(light.tools, [](const llm::LlmToolDef& t) { return t.name == "request_answer"; });
    light.explicit_phase = false;
  }
  co_return std::nullopt;
}

boost::asio::awaitable<TurnEnd> light_turn_loop(LightRun& light) {
  const auto& run = *light.run;
  while (true) {
    if (run.cancel.is_cancelled()) co_return ended(TurnEnd::How::cancelled);
    // Steering input during a light answer moves the run to the full loop.
    if (auto conn = db::open_db_connection(run.paths.db_path.string())) {
      if (auto steer = agent_runtime::has_waiting_steer_input(*conn, run.session_id); steer && *steer) {
        light.hand_over = true;
        co_return ended(TurnEnd::How::hand_over);
      }
    }
    auto sampling = sample_light_turn(light);
    auto sampled = co_await std::move(sampling);
    if (run.cancel.is_cancelled()) co_return ended(TurnEnd::How::cancelled);
    if (!sampled) {
      const auto& error = sampled.error();
      if (error.kind == llm::llm_error_kind::context_overflow || error.kind == llm::llm_error_kind::quota_exceeded) {
        co_return ended(TurnEnd::How::recover);
      }
      co_return TurnEnd{TurnEnd::How::failed, StopVerdict::ModelStop,
                        std::string(llm::llm_error_code_for_kind(error.kind)), error.message};
    }
    const llm::LlmCompletion& completion = *sampled;
    if (!completion.tool_calls.empty()) {
      auto appending = append_light_answer(light, completion);
      if (auto appended = co_await std::move(appending); !appended) {
        co_return TurnEnd{TurnEnd::How::failed, StopVerdict::ModelStop, "INTERNAL", appended.error()};
      }
      auto batching = run_light_tool_batch(light, completion);
      if (auto ended = co_await std::move(batching)) co_return std::move(*ended);
      if (light.hand_over) co_return ended(TurnEnd::How::hand_over);
      continue;
    }
    agent_core::StopEvaluationInput input;
    input.stop_reason = completion.finish_reason.value_or("stop");
    input.reply_text = completion.text;
    input.counters = light.counters;
    input.model_decides_completion = true;
    const auto decision = agent_core::evaluate_turn_stop(input);
    if (decision.kind == agent_core::StopDecision::Kind::Continue) {
      agent_core::bump_stop_counter(light.counters, static_cast<std::uint8_t>(decision.verdict));
      if (companion_reset_verdict(decision.verdict)) {
        emit(light, agent_runtime::MessageResetEvent{run.run_id, std::string(agent_run::kResetToolCompanion)});
      } else if (!util::is_blank(completion.text)) {
        auto appending = append_light_answer(light, completion);
        if (auto appended = co_await std::move(appending); !appended) {
          co_return TurnEnd{TurnEnd::How::failed, StopVerdict::ModelStop, "INTERNAL", appended.error()};
        }
      }
      continue;
    }
    const std::string visible = agent_core::strip_internal_context(completion.text);
    if (util::is_blank(visible) || unsaved_stop_verdict(decision.verdict)) {
      if (!completion.text.empty()) {
        emit(light, agent_runtime::MessageResetEvent{run.run_id, std::string(agent_run::kResetToolCompanion)});
      }
    } else {
      auto appending = append_light_answer(light, completion);
      if (auto appended = co_await std::move(appending); !appended) {
        co_return TurnEnd{TurnEnd::How::failed, StopVerdict::ModelStop, "INTERNAL", appended.error()};
      }
      emit(light, agent_runtime::RunPhaseEvent{run.run_id, "confirming", std::nullopt, std::nullopt});
    }
    TurnEnd stop = ended(TurnEnd::How::stop_word);
    stop.verdict = decision.verdict;
    co_return stop;
  }
}

}  // namespace quick_answer_detail

using namespace quick_answer_detail;

void QuickAnswerEventForwarder::hide_call(std::string call_id) {
  std::lock_guard lock(mutex_);
  hidden_calls_.insert(std::move(call_id));
}

bool QuickAnswerEventForwarder::hidden(const agent_runtime::RunEvent& event) {
  if (const auto* call = event.get_if<agent_runtime::ToolCallEvent>()) return call->name == "request_answer";
  if (const auto* started = event.get_if<agent_runtime::ToolCallStartedEvent>()) return started->name == "request_answer";
  if (const auto* phase = event.get_if<agent_runtime::RunPhaseEvent>()) return phase->detail == "request_answer";
  if (const auto* result = event.get_if<agent_runtime::ToolResultEvent>()) {
    std::lock_guard lock(mutex_);
    return hidden_calls_.contains(result->call_id);
  }
  return false;
}

void QuickAnswerEventForwarder::emit(agent_runtime::RunEvent event) {
  if (hidden(event) || !sink_) return;
  sink_->emit(std::move(event));
}

void QuickAnswerEventForwarder::emit_at(agent_runtime::RunEvent event, std::uint64_t, std::uint64_t) {
  emit(std::move(event));
}

void QuickAnswerEventForwarder::emit_journaled(const agent_runtime::JournaledRunEvent& entry) {
  if (sink_) sink_->emit_journaled(entry);
}

boost::asio::awaitable<QuickAnswerOutcome> run_quick_answer(QuickAnswerRequest request,
                                                            std::shared_ptr<QuickAnswerServices> services) {
  const auto& run = *request.run;
  const auto& switches = services->switches;
  // Switch-offs: no verdict is recorded.
  if (switches.intl_edition) co_return outcome(Kind::continue_full);
  if (quick_answer_env_off(switches.quick_answer_env)) co_return outcome(Kind::continue_full);
  if (run.cells->quick_answer.get().attempted) co_return outcome(Kind::continue_full);

  const auto started = std::chrono::steady_clock::now();
  auto conn = db::open_db_connection(run.paths.db_path.string());
  if (!conn) co_return outcome(Kind::failed, "INTERNAL", conn.error().text());
  auto gathered = gather_answer_strategy_inputs(*conn, run);
  if (!gathered) co_return outcome(Kind::failed, "INTERNAL", gathered.error());
  if (!gathered->has_current_input) co_return outcome(Kind::continue_full);
  const std::string_view reason = quick_answer_reason(gathered->inputs);
  if (reason != "quick") {
    record_answer_strategy(run, "work", reason);
    co_return outcome(Kind::continue_full);
  }
  // Budgets of the prepared light request.
  if (constraint_budget_exceeded(request.trusted_constraints, std::nullopt, std::nullopt)) {
    record_answer_strategy(run, "work", "constraint_budget");
    co_return outcome(Kind::continue_full);
  }
  if (!services->model_client) co_return outcome(Kind::continue_full);
  LightRun light;
  light.run = request.run;
  light.services = services;
  light.selection = request.selection;
  light.forwarder = std::make_shared<QuickAnswerEventForwarder>(run.sink);
  light.explicit_phase = explicit_routing_enabled(switches, types::api_style_text(request.selection.provider.api_style),
                                                  request.selection.provider_id);
  const std::string date = services->today ? services->today() : local_date();
  light.plain_base = plain_system_prompt(date);
  light.explicit_base = explicit_system_prompt(date);
  PromptBlocks blocks;
  blocks.trusted_constraints = request.trusted_constraints;
  blocks.knowledge_scope_note = request.knowledge_scope_note;
  llm::LlmMessage system;
  system.role = "system";
  system.content = light_system_prompt(light.explicit_phase ? light.explicit_base : light.plain_base, blocks);
  light.messages.push_back(std::move(system));
  for (auto& m : agent_setup::history_messages(gathered->page)) light.messages.push_back(std::move(m));
  light.tools = light_tool_catalogue(light.explicit_phase);
  if (request_tokens(light.messages, light.tools) > context_budget(run.context_window)) {
    record_answer_strategy(run, "work", "configured_context_budget");
    co_return outcome(Kind::continue_full);
  }
  if (auto indexed = tools_core::index_tool_specs_by_name(light.tools); !indexed) {
    co_return outcome(Kind::failed, "INTERNAL", indexed.error().text());
  }
  record_answer_strategy(run, "quick", "bounded_text_context");
  {
    agent_core::RuntimeObservation observation;
    observation.first_id = run.run_id;
    observation.second_id = run.session_id;
    observation.kind = std::string(kPrepareObservation);
    const auto total = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    observation.payload = nlohmann::ordered_json(answer_strategy_prepare_payload(
        gathered->history_ms, gathered->configuration_ms, static_cast<std::uint64_t>(total.count()),
        gathered->inputs.history_size, light.tools.size()));
    agent_core::dispatch_runtime_observation(std::move(observation));
  }
  run.cells->quick_answer.with([](agent_setup::QuickAnswerCarry& carry) { carry.attempted = true; });
  light.carry = run.cells->quick_answer.get();

  auto looping = light_turn_loop(light);
  TurnEnd end = co_await std::move(looping);

  // The light run's counters go back to the run for a later pass.
  light.carry.attempted = true;
  light.carry.providers_used = {request.selection.provider_id};
  if (end.how == TurnEnd::How::stop_word) {
    light.carry.last_stop_word = std::string(agent_core::stop_verdict_word(end.verdict));
  }
  run.cells->quick_answer.set(light.carry);
  if (run.sink) agent_run::emit_session_stats(*run.sink, run, light.stats);

  if (end.how == TurnEnd::How::recover && !run.cancel.is_cancelled()) {
    record_answer_strategy(run, "work", "existing_recovery_owner");
    co_return outcome(Kind::continue_full);
  }
  if (end.how == TurnEnd::How::failed) co_return outcome(Kind::failed, end.code, end.message);
  if (run.cancel.is_cancelled() || end.how == TurnEnd::How::cancelled || end.how == TurnEnd::How::recover) {
    co_return outcome(Kind::cancelled);
  }
  if (light.hand_over || end.how == TurnEnd::How::hand_over) {
    record_answer_strategy(run, "work", "model_or_capability_request");
    co_return outcome(Kind::continue_full);
  }
  if (incomplete_verdict(end.verdict)) {
    co_return outcome(Kind::incomplete, std::string(agent_loop::kRunIncompleteCode),
                      std::string(agent_loop::kRunIncompleteMessage));
  }
  // Input queued during the light answer makes the run go on; its next pass takes the full loop.
  if (auto after = db::open_db_connection(run.paths.db_path.string())) {
    if (auto steer = agent_runtime::has_waiting_steer_input(*after, run.session_id); steer && *steer) {
      run.cells->idle_follow_up.set(agent_setup::IdleFollowUp{std::nullopt, 1});
      co_return outcome(Kind::queued_input);
    }
  }
  co_return outcome(Kind::finished);
}

}  // namespace hadrel::app::quick_answer
#pragma GCC diagnostic pop
