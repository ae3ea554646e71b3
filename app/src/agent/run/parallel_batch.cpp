#include <hadrel_lib/agent/run/parallel_batch.hpp>

#include <fmt/format.h>

#include <hadrel_hooks/hook_runtime.hpp>
#include <hadrel_lib/agent/run/dispatch_verdicts.hpp>
#include <hadrel_lib/agent/run/repeat_facts.hpp>
#include <hadrel_lib/agent/run/repeat_guard.hpp>
#include <hadrel_lib/agent/run/tool_call_classification.hpp>
#include <hadrel_lib/agent/run/tool_exec.hpp>

namespace hadrel::app::agent_run::dispatch_detail {
namespace asio = boost::asio;

namespace {

// The calls [first, last) of a batch.
struct BatchSlice {
  std::size_t first = 0;
  std::size_t last = 0;
};

bool batch_eligible(const Dispatch& d, const llm::LlmToolCall& call) {
  return parallel_eligible(*d.state->registry, d.state->tool_hooks, call);
}

// Budget, announcement and repeat facts of every call of the batch, before any of them runs.
asio::awaitable<StageEnd> admit_batch(std::shared_ptr<Dispatch> d, BatchSlice slice) {
  RegularTaskState& state = *d->state;
  for (std::size_t i = slice.first; i < slice.last; ++i) {
    const llm::LlmToolCall& call = d->calls[i];
    if (d->admitted.contains(call.id)) continue;
    auto budgeting = budget_stage(d, i, BudgetAdmission::parallel_batch);
    StageEnd budget = co_await std::move(budgeting);
    if (budget.kind != StageEnd::Kind::proceed) co_return budget;
    d->admitted.insert(call.id);
    announce(*d, call);
    RepeatFacts facts = record_repeat_facts(state.turn_facts, call.name, call.arguments);
    if (auto stop = check_repeat(state, call.name, call.arguments)) {
      auto answering = answer_call(d, i, stop->message, true);
      StageEnd answered = co_await std::move(answering);
      if (answered.kind == StageEnd::Kind::end) co_return answered;
      co_return StageEnd::end(DispatchFailedStop{std::move(*stop)});
    }
    d->repeat_facts[call.id] = std::move(facts);
  }
  co_return StageEnd::proceed();
}

// A call whose facts carry a stop or a loop notice sends the whole batch down the sequential path.
bool batch_abandoned(const Dispatch& d, BatchSlice slice) {
  for (std::size_t i = slice.first; i < slice.last; ++i) {
    auto facts = d.repeat_facts.find(d.calls[i].id);
    if (facts != d.repeat_facts.end() && (facts->second.stop_text || facts->second.notice_text)) return true;
  }
  return false;
}

// The calls of the batch that may run without any prompt, in order.
asio::awaitable<std::vector<std::size_t>> precheck_batch(std::shared_ptr<Dispatch> d, BatchSlice slice) {
  const RegularTaskState& state = *d->state;
  std::vector<std::size_t> eligible;
  // A PreToolUse hook may block any call, so such a run keeps every call on the sequential path.
  if (state.plugin_hooks && hooks::plugin_hooks_configured(*state.plugin_hooks, hooks::HookEvent::PreToolUse)) {
    co_return eligible;
  }
  for (std::size_t i = slice.first; i < slice.last; ++i) {
    const llm::LlmToolCall& call = d->calls[i];
    // A call that already ran in an earlier batch of this slice must not run twice.
    if (d->parallel_outcomes.contains(call.id)) continue;
    if (!tools_core::tool_spec_index_contains(*d->catalog, call.name)) continue;
    if (precheck_repeat_facts(state.turn_facts, call.name, call.arguments)) continue;
    auto tool = find_tool(*state.registry, call.name);
    if (!tool) continue;
    auto checking = parallel_precheck(state, std::move(tool), call);
    if (co_await std::move(checking)) eligible.push_back(i);
  }
  co_return eligible;
}

struct BatchJobs {
  std::vector<ParallelJob> jobs;
  std::vector<std::string> call_ids;
  std::shared_ptr<DispatchOutcome> end;
};

BatchJobs build_jobs(const Dispatch& d, const std::vector<std::size_t>& eligible) {
  const RegularTaskState& state = *d.state;
  BatchJobs built;
  for (std::size_t i : eligible) {
    const llm::LlmToolCall& call = d.calls[i];
    auto tool = find_tool(*state.registry, call.name);
    if (!tool) {
      built.end = std::make_shared<DispatchOutcome>(DispatchFailedText{
          fmt::format("{}: parallel candidate tool disappeared before dispatch: {}", kParallelToolMissingCode, call.name)});
      return built;
    }
    auto context = clone_tool_context(state.base_context, call.id);
    auto bound = tools_core::bind_tool_call(*d.catalog, d.generation, call.id, call.name, call.arguments);
    if (!bound && bound.error().kind() == tools_core::ToolCatalogError::Kind::stale_generation) {
      built.end = std::make_shared<DispatchOutcome>(
          DispatchFailedCoded{std::string(tools_core::kToolCatalogStaleCode), bound.error().text()});
      return built;
    }
    built.jobs.push_back(ParallelJob{call, std::move(tool), std::move(context), state.counters.step_counter});
    built.call_ids.push_back(call.id);
  }
  return built;
}

asio::awaitable<StageEnd> execute_batch(std::shared_ptr<Dispatch> d, std::vector<std::size_t> eligible) {
  BatchJobs built = build_jobs(*d, eligible);
  if (built.end) co_return StageEnd{StageEnd::Kind::end, std::move(built.end)};
  auto racing = race_parallel_batch(*d->state, std::move(built.jobs), kParallelBatchLimit, d->options.cancel_grace);
  auto outcomes = co_await std::move(racing);
  // Cancelled: nothing of the batch is used; the fill answers every call.
  if (!outcomes) co_return StageEnd::end(DispatchCancelled{});
  for (std::size_t i = 0; i < built.call_ids.size() && i < outcomes->size(); ++i) {
    d->parallel_outcomes.insert_or_assign(built.call_ids[i], std::move((*outcomes)[i]));
  }
  co_return StageEnd::proceed();
}

}  // namespace

asio::awaitable<StageEnd> run_parallel_batch_stage(std::shared_ptr<Dispatch> d, std::size_t index) {
  const llm::LlmToolCall& current = d->calls[index];
  if (d->parallel_outcomes.contains(current.id) || !batch_eligible(*d, current)) co_return StageEnd::proceed();
  BatchSlice slice{index, index + 1};
  while (slice.last < d->calls.size() && batch_eligible(*d, d->calls[slice.last])) ++slice.last;
  if (slice.last - slice.first < 2) co_return StageEnd::proceed();

  auto admitting = admit_batch(d, slice);
  StageEnd admitted = co_await std::move(admitting);
  if (admitted.kind != StageEnd::Kind::proceed) co_return admitted;
  if (batch_abandoned(*d, slice)) co_return StageEnd::proceed();

  auto checking = precheck_batch(d, slice);
  std::vector<std::size_t> eligible = co_await std::move(checking);
  if (eligible.size() < 2) co_return StageEnd::proceed();
  auto executing = execute_batch(d, std::move(eligible));
  co_return co_await std::move(executing);
}

}  // namespace hadrel::app::agent_run::dispatch_detail
