#include <hadrel_lib/agent/compaction/compaction_step.hpp>

#include <chrono>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <hadrel_agent_core/context/compaction_engine.hpp>
#include <hadrel_agent_core/context/session_context.hpp>
#include <hadrel_agent_core/context/user_context_file.hpp>
#include <hadrel_agent_runtime/checkpoint/checkpoint_file.hpp>
#include <hadrel_lib/agent/compaction/checkpoint_before_compaction.hpp>
#include <hadrel_lib/agent/compaction/compaction_anchors.hpp>
#include <hadrel_lib/agent/compaction/compaction_runtime.hpp>
#include <hadrel_lib/agent/compaction/context_pressure.hpp>
#include <hadrel_lib/agent/run/params.hpp>
#include <hadrel_lib/agent/run/run_store.hpp>
#include <hadrel_repos/messages_repo.hpp>

namespace hadrel::app::agent_compaction {

namespace compaction_step_detail {

using agent_loop::LoopFailure;
using agent_loop::SampleOutcome;
using History = db::DbResult<std::vector<repos::MessageRecord>>;

constexpr std::chrono::milliseconds kBusyBackOff{100};

struct ListCompactionMessagesJob {
  std::string session_id;
  History operator()(db::DbConnection& conn) const { return repos::list_session_messages(conn, session_id); }
};

SampleOutcome ended_cancelled() { return agent_loop::SampleEnded{LoopFailure::cancelled()}; }

boost::asio::awaitable<void> sleep_for(std::chrono::milliseconds delay) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, delay);
  boost::system::error_code ec;
  co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
}

boost::asio::awaitable<History> load_messages(agent_loop::LoopState& state) {
  if (!state.task->store) co_return History{std::vector<repos::MessageRecord>{}};
  auto reading = agent_run::run_store_job(state.task->store, ListCompactionMessagesJob{state.task->run.session_id});
  co_return co_await std::move(reading);
}

void record_estimates(CompactionState& cs, const std::vector<repos::MessageRecord>& history) {
  cs.estimates = agent_core::estimate_message_tokens(history);
  cs.history_total = 0;
  for (std::size_t i = 0; i < history.size(); ++i) {
    cs.history_total += cs.estimates[i];
    cs.estimate_cache[history[i].id] = cs.estimates[i];
  }
}

std::string notes_text(const std::vector<std::string>& notes) {
  std::string out;
  for (const auto& note : notes) {
    if (!out.empty()) out += '\n';
    out += note;
  }
  return out;
}

// The checkpoint's body and the last message it covers, when the file is usable.
void read_checkpoint(const CompactionState& cs, agent_core::CompactionRequest& request) {
  auto text = agent_runtime::read_existing_checkpoint(cs.session_dir());
  if (!text) return;
  if (auto parsed = agent_runtime::parse_checkpoint_coverage(*text)) {
    request.checkpoint_text = std::move(parsed->first);
    request.checkpoint_covered_through = std::move(parsed->second.covered_through_message_id);
  }
}

// Pruning and the pressure actions of the request.
PruneResult prune_with_pressure(agent_loop::LoopState& state, const agent_loop::TurnContext& context) {
  CompactionState& cs = *state.compaction;
  const std::string notes = notes_text(context.notes);
  const std::string& views = cs.text_estimates.views_text(context.views);
  PruneResult pruned = tool_history_prune(cs, state.history, {context.system_prompt, notes, views});
  PressureContext run{&state.history, state.task->cancel, state.task->store, &state.notes(), &state.session_goal};
  context_pressure_actions(cs, run, pruned.total, pruned.verdict);
  return pruned;
}

// Everything of the step that runs while the session lock is held.
struct CompactionWork {
  History fresh;
  std::string compact_id;
  std::string user_context_path;
  CheckpointReadiness readiness = CheckpointReadiness::unavailable;
  agent_core::CompactionOutcome outcome;
};

// The engine over the run's history and what a committed compaction changes; false when the run was cancelled.
bool commit_compaction(agent_loop::LoopState& state, CompactionWork& w, std::uint64_t current_tokens) {
  CompactionState& cs = *state.compaction;
  agent_run::RegularTaskState& task = *state.task;
  agent_core::CompactionRequest request;
  request.messages = state.history;
  if (w.readiness == CheckpointReadiness::current) read_checkpoint(cs, request);
  request.cancel = task.cancel;
  request.generation = cs.generation;
  request.current_tokens = current_tokens;
  agent_core::CompactionSettings settings;
  settings.hard_ratio = cs.hard_ratio;
  settings.context_window = cs.history_budget;
  settings.archive_path = w.user_context_path;
  w.outcome = agent_core::compact_history(std::move(request), settings);
  if (task.cancel.is_cancelled()) return false;

  agent_core::CompactionOutcome& outcome = w.outcome;
  if (!outcome.compacted || !outcome.view) {
    state.notes().emplace_back(kNothingCommittedNote);
    return true;
  }
  if (auto written = agent_core::write_compact_view(cs.data_root, cs.session_id, *outcome.view); !written) {
    state.notes().emplace_back(kProjectionWriteFailedNote);
    return true;
  }
  state.history = std::move(outcome.messages);
  cs.applied_fingerprint = compact_view_fingerprint(*outcome.view);
  cs.generation = outcome.generation;
  record_estimates(cs, state.history);
  cs.baseline_estimate = cs.history_total;
  state.notes().push_back(committed_note(outcome.word, outcome.discarded));
  state.context_compacted = true;
  CompactEventFigures figures{outcome.tokens_before, outcome.tokens_after, outcome.reduction, outcome.discarded,
                              outcome.reduction_bps, outcome.significant};
  emit_context_compact(task.events.get(), cs.run_id, cs.session_id, w.compact_id, "finished",
                       outcome.word == "deterministic_prune" ? "heuristic" : outcome.word, figures);
  check_compaction_anchors(cs, outcome.discarded_text, state.history, std::nullopt);
  return true;
}

}  // namespace compaction_step_detail

std::shared_ptr<CompactionState> make_compaction_state(const agent_run::RunParams& params, double soft_ratio,
                                                       double hard_ratio) {
  auto state = std::make_shared<CompactionState>();
  state->data_root = params.paths.memory_dir;
  state->run_id = params.run_id;
  state->session_id = params.session_id;
  state->db_path = params.paths.db_path.string();
  state->history_budget = params.context_window;
  state->soft_ratio = soft_ratio;
  state->hard_ratio = hard_ratio;
  if (auto spawner = util::TaskSpawner::create()) state->spawner = std::move(*spawner);
  return state;
}

std::string committed_note(std::string_view strategy, std::uint32_t replaced) {
  if (strategy == "llm_summary") return std::string(kLlmSummaryNote);
  if (strategy == "checkpoint_rebuild") return std::string(kCheckpointRebuildNote);
  return fmt::format("上下文已确定性压缩 {} 条旧消息，请依据摘要和近期消息继续。", replaced);
}

boost::asio::awaitable<std::optional<agent_loop::SampleOutcome>> compaction_step(agent_loop::LoopState& state,
                                                                                std::uint64_t current_tokens) {
  namespace d = compaction_step_detail;
  using namespace boost::asio::experimental::awaitable_operators;
  CompactionState& cs = *state.compaction;
  agent_run::RegularTaskState& task = *state.task;
  if (task.cancel.is_cancelled()) co_return d::ended_cancelled();

  auto guard = agent_core::acquire_session_op_guard(cs.data_root, cs.session_id);
  if (!guard) {
    cs.forced = true;
    auto cancelled = task.cancel.cancelled();
    auto slept = d::sleep_for(d::kBusyBackOff);
    auto race = std::move(cancelled) || std::move(slept);
    co_await std::move(race);
    if (task.cancel.is_cancelled()) co_return d::ended_cancelled();
    co_return agent_loop::SampleOutcome{agent_loop::SampleAgain{}};
  }

  auto w = std::make_unique<d::CompactionWork>();
  {
    auto loading = d::load_messages(state);
    auto into = agent_loop::await_into(std::move(loading), w->fresh);
    co_await std::move(into);
  }
  if (!w->fresh) co_return std::nullopt;  // the guard is released on return

  if (adopt_compact_view(state.history, cs.applied_fingerprint, cs.generation, std::move(*w->fresh),
                         agent_core::read_compact_view(cs.data_root, cs.session_id))) {
    d::record_estimates(cs, state.history);
    cs.forced = true;
    co_return std::nullopt;
  }

  if (auto saved = agent_core::write_user_context_file(cs.data_root, cs.session_id, state.history); !saved) {
    state.notes().push_back(std::string(kUserContextSaveFailed) + saved.error());
    co_return std::nullopt;
  } else {
    w->user_context_path = saved->string();
  }

  ++cs.compactions;
  w->compact_id = fmt::format("compact_{}_{}", cs.run_id, cs.compactions);
  emit_context_compact(task.events.get(), cs.run_id, cs.session_id, w->compact_id, "started",
                       cs.overflow_retry ? "overflow_retry" : "hard");
  // The planning runtime and its middleware are not part of this build: nothing to run before the checkpoint.

  {
    EnsureCheckpointInput input;
    input.session_dir = cs.session_dir();
    input.session_id = cs.session_id;
    input.writer = checkpoint_writer_request(cs, task.cancel);
    input.tracker = cs.tracker;
    input.wait_limit = cs.checkpoint_wait;
    input.cancel = task.cancel;
    auto ensuring = ensure_checkpoint(std::move(input));
    auto into = agent_loop::await_into(std::move(ensuring), w->readiness);
    co_await std::move(into);
  }
  switch (w->readiness) {
    case CheckpointReadiness::cancelled: co_return d::ended_cancelled();
    case CheckpointReadiness::unavailable: state.notes().emplace_back(kNoCheckpointNote); break;
    case CheckpointReadiness::writer_running: state.notes().emplace_back(kCheckpointWaitNote); break;
    case CheckpointReadiness::current: break;
  }

  if (!d::commit_compaction(state, *w, current_tokens)) co_return d::ended_cancelled();
  co_return std::nullopt;
}

boost::asio::awaitable<std::optional<agent_loop::SampleOutcome>> prune_and_compact(agent_loop::LoopState& state,
                                                                                  agent_loop::TurnContext& context) {
  namespace d = compaction_step_detail;
  if (!state.compaction || !state.task) co_return std::nullopt;
  CompactionState& cs = *state.compaction;
  // An overflow retry asks for a compaction before the next request.
  cs.overflow_retry = state.sample.force_compaction;
  if (state.sample.force_compaction) cs.forced = true;
  state.sample.force_compaction = false;

  const PruneResult pruned = d::prune_with_pressure(state, context);

  if (pruned.verdict == PressureVerdict::hard) {
    std::optional<agent_loop::SampleOutcome> early;
    auto compacting = compaction_step(state, pruned.total);
    auto into = agent_loop::await_into(std::move(compacting), early);
    co_await std::move(into);
    if (early) co_return early;
  }

  if (pruned.forced) {
    const OverflowRetryGate gate = overflow_retry_gate(cs, state.task->cancel);
    if (gate.cancelled) co_return agent_loop::SampleOutcome{agent_loop::SampleEnded{agent_loop::LoopFailure::cancelled()}};
    if (gate.exhausted()) {
      auto failure = agent_loop::LoopFailure::coded("PROVIDER_HTTP_4XX", std::string(kOverflowNoProgress));
      failure.error_kind = "context_overflow";
      failure.detail = "compaction_generation_unchanged";
      co_return agent_loop::SampleOutcome{agent_loop::SampleEnded{std::move(failure)}};
    }
  }

  // Notices of the run's internal context go with the next request.
  for (auto& notice : cs.notices) state.notes().push_back(std::move(notice));
  cs.notices.clear();
  co_return std::nullopt;
}

}  // namespace hadrel::app::agent_compaction
