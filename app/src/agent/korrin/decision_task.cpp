#include <hadrel_lib/agent/korrin/decision_task.hpp>

#include <hadrel_lib/agent/korrin/decision_advice.hpp>
#include <hadrel_lib/agent/korrin/decision_evaluation.hpp>
#include <hadrel_util/char_count.hpp>
#include <hadrel_util/log.hpp>
#include <hadrel_util/text.hpp>

#include <boost/asio/experimental/awaitable_operators.hpp>

// g++ 12 inlines the coroutine frame's class-specific operator new (which
// takes its memory from aligned_alloc) into some ramps and then reports the
// matching class-specific operator delete as a mismatch; the pair is correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace hadrel::app::agent_korrin {
namespace decision_task_detail {

constexpr std::string_view kDecisionLogTarget = "tolvane::agent";

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since);
  return ms.count() < 0 ? 0 : static_cast<std::uint64_t>(ms.count());
}

std::string receipt_text(const DecisionRecord& record) {
  try {
    return decision_receipt(record).dump();
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace decision_task_detail

using namespace decision_task_detail;

boost::asio::awaitable<DecisionRecord> run_decision_selection(DecisionTaskInput in) {
  DecisionRecord record;
  record.task = std::string(util::trim_unicode(in.task));
  record.strong_model = in.tiers.strong;
  record.regular_model = in.tiers.regular;
  record.shadow = in.shadow;
  if (util::char_count(record.task) > kMaxTaskChars) co_return record;

  QuestionInputs questions{in.tiers, in.suppress_tier, in.candidate_tools, &in.tool_definitions, in.skills};
  KorrinRequest request;
  request.state = decision_state(record.task);
  request.questions = build_decision_questions(questions);
  if (request.questions.empty()) co_return record;
  if (!shrink_to_budget(request)) {
    record.heads.push_back(DecisionHead{"batch", std::nullopt, std::nullopt, "input_budget", {}});
    co_return record;
  }
  const std::vector<KorrinQuestion> asked = request.questions;
  const auto requested = std::chrono::steady_clock::now();
  BoundedKorrinDecision result;
  if (in.client) {
    auto calling = korrin_decide_within(korrin_decide(in.client, std::move(request), true), in.bound);
    result = co_await std::move(calling);
  } else {
    result = KorrinDecision(std::unexpected(korrin_transport_unavailable()));
  }
  const CallEnd end = !result ? CallEnd::timed_out : (!*result ? CallEnd::failed : CallEnd::answered);
  const KorrinSelection* answers = end == CallEnd::answered ? &**result : nullptr;
  evaluate_decision(record, asked, end, answers);
  if (answers) {
    record.model = answers->model;
    record.usage_known = answers->usage.has_value();
    if (answers->usage) {
      record.input_tokens = answers->usage->input_tokens;
      record.output_tokens = answers->usage->output_tokens;
    }
  }
  record.latency_ms = elapsed_ms(requested);
  co_return record;
}

boost::asio::awaitable<void> run_decision_selection_task(DecisionTaskInput in, std::shared_ptr<DecisionSlot> slot,
                                                         util::CancellationToken cancel) {
  using namespace boost::asio::experimental::awaitable_operators;
  DecisionSlotGuard closing(slot);
  if (cancel.is_cancelled()) co_return;
  const std::string run_id = in.run_id;
  const bool shadow = in.shadow;
  auto stopping = cancel.cancelled();
  auto selecting = run_decision_selection(std::move(in));
  auto race = std::move(stopping) || std::move(selecting);
  auto first = co_await std::move(race);
  if (first.index() == 0) co_return;
  DecisionRecord record = std::get<1>(std::move(first));
  auto log = util::logger(kDecisionLogTarget);
  log->info("decision_advice run={} shadow={} receipt={}", run_id, shadow ? "true" : "false", receipt_text(record));
  log->info("run_id={} decision selection finished phase={} notices={}", run_id, tier_route_name(record.route),
            record.notices());
  slot->complete(std::move(record));
}

DecisionStart start_decision_selection(DecisionStartInput in, util::TaskSpawner* spawner) {
  const std::string& key = in.run_id;
  decision_take(key);
  if (KorrinDecisionStore::instance().contains(key)) return DecisionStart::taken;
  if (decision_pending(key)) return DecisionStart::pending;
  if (!in.selection || !in.settings_present || !in.client) return DecisionStart::off;
  if (!in.task || util::is_blank(*in.task)) return DecisionStart::no_task;

  DecisionTaskInput task;
  task.run_id = key;
  task.shadow = in.shadow;
  task.task = *in.task;
  task.tiers = resolve_tier_models(in.tiers);
  task.suppress_tier = in.suppress_tier;
  for (auto& name : select_decision_candidates(*in.task, in.tools)) {
    if (core_capability_allowed(in.profile, name)) task.candidate_tools.push_back(std::move(name));
  }
  task.tool_definitions = std::move(in.tools);
  if (in.skills) task.skills = in.skills(*in.task);
  task.client = std::move(in.client);

  auto slot = new_decision_slot();
  if (!decision_register(key, slot)) return DecisionStart::pending;
  if (!spawner) {
    // Without a task supervisor the decision cannot run beside the run: the slot is closed at once.
    slot->close();
    return DecisionStart::refused;
  }
  auto spawned = spawner->spawn(std::string(kDecisionTaskName), key, std::nullopt, 0,
                                run_decision_selection_task(std::move(task), slot, in.cancel));
  if (!spawned) {
    slot->close();
    return DecisionStart::refused;
  }
  util::logger(kDecisionLogTarget)->info("run_id={} decision selection scheduled", key);
  return DecisionStart::scheduled;
}

}  // namespace hadrel::app::agent_korrin
#pragma GCC diagnostic pop
