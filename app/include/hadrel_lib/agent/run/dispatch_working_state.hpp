// The working state of one tool dispatch and the small stage helpers that the
// dispatch's stage files share. Internal to the dispatch; dropped with it.
// REQUIRES external synchronization (the run's task).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <hadrel_lib/agent/run/run_task_state.hpp>
#include <hadrel_lib/agent/run/tool_dispatch_pipeline.hpp>
#include <hadrel_lib/agent/run/tool_exec.hpp>
#include <hadrel_tools_core/catalog/tool_spec_index.hpp>

namespace hadrel::app::agent_run::dispatch_detail {

using DispatchClock = std::chrono::steady_clock;

struct Dispatch {
  RegularTaskState* state = nullptr;
  std::vector<llm::LlmToolCall> calls;
  std::shared_ptr<const tools_core::ToolSpecIndex> catalog = std::make_shared<const tools_core::ToolSpecIndex>();
  std::uint64_t generation = 0;
  std::optional<std::string> request_tag;
  DispatchOptions options;
  std::size_t next_index = 0;
  std::set<std::string> answered;
  std::set<std::string> announced;
  // Calls whose budget stage ran at a batch admission; taken out at their budget stage.
  std::set<std::string> admitted;
  // The repeat facts recorded at a batch admission; taken out at the call's repeat stage.
  std::map<std::string, RepeatFacts> repeat_facts;
  // Calls whose repeat facts carried notes: their repeated failures get no reminder.
  std::set<std::string> repeat_noted;
  std::map<std::string, ExecutionResult> parallel_outcomes;
  // What this turn's tool results may still show the model.
  agent_core::TurnOutputBudget output_budget;
  DispatchClock::time_point start = DispatchClock::now();
};

// What one stage leaves the call with: going on, answered (next call), or the dispatch's end.
// Kept small (the outcome lives on the heap): stage results sit in coroutine frames.
struct StageEnd {
  enum class Kind : std::uint8_t { proceed, answered, end } kind = Kind::proceed;
  std::shared_ptr<DispatchOutcome> outcome;
  static StageEnd proceed() { return {}; }
  static StageEnd answered() { return {Kind::answered, nullptr}; }
  static StageEnd end(DispatchOutcome outcome) {
    return {Kind::end, std::make_shared<DispatchOutcome>(std::move(outcome))};
  }
};

// Answers the call with a result text; an error of the recording ends the dispatch.
boost::asio::awaitable<StageEnd> answer_call(std::shared_ptr<Dispatch> d, std::size_t index, std::string text,
                                             bool failed);

// run_phase and tool_call, once per call id.
void announce(Dispatch& d, const llm::LlmToolCall& call);

}  // namespace hadrel::app::agent_run::dispatch_detail
