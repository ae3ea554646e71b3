#include <hadrel_lib/agent/korrin/decision_pickup.hpp>

#include <hadrel_lib/agent/korrin/decision_advice.hpp>
#include <hadrel_lib/agent/korrin/decision_candidates.hpp>
#include <hadrel_lib/agent/korrin/decision_questions.hpp>
#include <hadrel_lib/agent/korrin/decision_registry.hpp>
#include <hadrel_lib/agent/loop/loop_state.hpp>
#include <hadrel_lib/agent/run/obs_journal.hpp>
#include <hadrel_lib/agent/run/run_store.hpp>
#include <hadrel_lib/agent/run/run_task_state.hpp>

// g++ 12 inlines the coroutine frame's class-specific operator new (which
// takes its memory from aligned_alloc) into some ramps and then reports the
// matching class-specific operator delete as a mismatch; the pair is correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace hadrel::app::agent_korrin {
namespace decision_pickup_detail {

struct RecordAdviceJob {
  agent_run::RunIdentity run;
  bool operator()(db::DbConnection& conn) const { return record_decision_advice(conn, run); }
};

}  // namespace decision_pickup_detail

using namespace decision_pickup_detail;

std::vector<std::string> decision_suggestion_notes(const DecisionRecord& record, std::string_view profile,
                                                   const std::vector<std::string>& tool_names) {
  if (record.shadow) return {};
  std::optional<std::string> stale_tool_text;
  if (record.suggested_tool) {
    const std::set<std::string> tools(tool_names.begin(), tool_names.end());
    const bool usable = tools.contains(*record.suggested_tool) &&
                        first_usable_capability({*record.suggested_tool}, profile, tools).has_value();
    if (!usable) stale_tool_text = korrin_suggestion_text(kToolQuestion, *record.suggested_tool);
  }
  std::vector<std::string> out;
  for (const auto& text : record.suggestions) {
    if (stale_tool_text && text == *stale_tool_text) continue;
    out.push_back(text);
  }
  return out;
}

boost::asio::awaitable<void> pick_up_decision_advice(agent_loop::LoopState& state) {
  const std::string run_id = state.run_id();
  if (run_id.empty()) co_return;
  // The store is reached only while a decision is still registered for the run.
  if (decision_pending(run_id)) {
    if (state.task && state.task->store) {
      auto recording = agent_run::run_store_job(state.task->store, RecordAdviceJob{{run_id, state.session_id()}});
      co_await std::move(recording);
    } else {
      decision_take(run_id);
    }
  }
  auto record = read_run_decision(run_id);
  if (!record) co_return;
  for (auto& note : decision_suggestion_notes(*record, state.run_mode(), state.tool_names)) {
    state.notes().push_back(std::move(note));
  }
}

}  // namespace hadrel::app::agent_korrin
#pragma GCC diagnostic pop
