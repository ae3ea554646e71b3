#include <hadrel_lib/agent/loop/turn_loop_port.hpp>

#include <hadrel_agent_core/context/turn_utils.hpp>
#include <hadrel_agent_core/policy/loop_arbiter.hpp>
#include <hadrel_agent_core/sandbox/approval_policy.hpp>
#include <hadrel_core/core_state.hpp>
#include <hadrel_lib/agent/compaction/compaction_step.hpp>
#include <hadrel_lib/agent/delivery/delivery_services.hpp>
#include <hadrel_lib/agent/loop/capability_flags.hpp>
#include <hadrel_lib/agent/loop/context_step.hpp>
#include <hadrel_lib/agent/loop/model_phases.hpp>
#include <hadrel_lib/agent/loop/run_budget_gate.hpp>
#include <hadrel_lib/agent/loop/run_input_service.hpp>
#include <hadrel_lib/agent/loop/settlement_services.hpp>
#include <hadrel_lib/agent/loop/sample_step.hpp>
#include <hadrel_lib/agent/loop/turn_driver.hpp>
#include <hadrel_lib/agent/run/planning_reconnaissance.hpp>
#include <hadrel_lib/agent/run/params.hpp>
#include <hadrel_lib/agent/run/plugin_turn_hooks.hpp>
#include <hadrel_lib/agent/run/stored_system_settings.hpp>
#include <hadrel_lib/agent/run/turn_context_notes.hpp>
#include <hadrel_lib/agent/run/run_budget.hpp>
#include <hadrel_lib/agent/setup/run_cells.hpp>
#include <hadrel_lib/agent/setup/run_lifecycle.hpp>

namespace hadrel::app::agent_loop {
namespace turn_loop_port_detail {

// run_command runs its commands through the POSIX shell.
constexpr std::string_view kShellRuntime = "/bin/sh -c（Linux）";

agent_core::LoopSuspicion suspicion_of(std::string_view word) {
  using agent_core::LoopSuspicion;
  for (const auto suspicion : {LoopSuspicion::circuit_repeat, LoopSuspicion::budget_stalled,
                               LoopSuspicion::post_compaction}) {
    if (agent_core::loop_suspicion_word(suspicion) == word) return suspicion;
  }
  return LoopSuspicion::soft_doom;
}

// The loop arbiter over the run's first model route; a judgement that fails counts as continue.
std::function<boost::asio::awaitable<bool>(std::string, std::string)> loop_judge(const agent_setup::LoopContext& context) {
  if (!context.model_client || context.candidates.empty()) return {};
  agent_core::LoopJudgeCase base;
  base.client = context.model_client;
  base.selection = context.candidates.front();
  base.task_excerpt = context.params->input_text;
  base.run_id = context.params->run_id;
  base.session_id = context.params->session_id;
  base.cancel = context.cancel;
  return [base = std::move(base)](std::string suspicion, std::string summary) {
    agent_core::LoopJudgeCase judged = base;
    judged.suspicion = suspicion_of(suspicion);
    judged.recent_calls = std::move(summary);
    return agent_core::judge_loop(std::move(judged));
  };
}

// What one pass owns: the run's task state and the loop state that borrows it.
struct Pass {
  agent_run::RegularTaskState task;
  LoopState loop;
  LoopResult result;
};

std::unique_ptr<Pass> make_pass(const agent_setup::LoopContext& context, const LoopServicesFactory& services) {
  auto pass = std::make_unique<Pass>();
  const agent_run::RunParams& params = *context.params;
  agent_run::RegularTaskState& task = pass->task;
  task.run.run_id = params.run_id;
  task.run.session_id = params.session_id;
  task.run.source = params.source;
  task.run.permission_mode = params.permission_mode.value_or("");
  // Whether a call needs the user's approval follows the run's permission mode.
  task.run.sandbox.policy = agent_core::parse_agent_mode_alias(task.run.permission_mode);
  task.approval_policy = agent_core::mode_approval_policy();
  task.run.run_mode = params.mode;
  task.run.unattended = context.tool_context.unattended;
  task.run.work_dir = context.work_dir;
  task.run.task_text = params.input_text;
  if (!context.candidates.empty()) task.run.model_id = context.candidates.front().model_id;
  task.cancel = context.cancel;
  task.events = context.sink;
  if (params.core) task.store = params.core->connection;
  task.registry = context.tools;
  task.base_context = context.tool_context;
  task.tool_hooks = context.tool_hooks;
  task.system_notes = context.instructions;
  // The run's budget: the lines of its source and the sampling limits of its settings.
  task.budget_limits = agent_run::budget_limits_for_source(params.source);
  apply_run_budget_settings(task.budget_tracker);
  task.ports.judge_loop = loop_judge(context);
  // The run's attachments are the files it may read and the user paths its skill reminder looks at.
  for (const auto& attachment : params.attachments.value_or(std::vector<repos::Attachment>{})) {
    if (attachment.path.empty()) continue;
    task.follow_ups.attachment_paths.push_back(attachment.path);
    task.follow_ups.user_paths.push_back(attachment.path);
  }
  // The run's deliveries outlive the pass: candidates, delivered paths and pending artifacts.
  if (params.cells) {
    task.delivery = params.cells->delivery_state;
    task.delivery->snapshot_root = params.paths.artifacts_dir;
    task.delivery->app_data_dir = params.paths.data_dir.string();
  }

  LoopState& loop = pass->loop;
  loop.task = &task;
  loop.candidates = context.candidates;
  loop.model_call.services.client = context.model_client;
  if (services) loop.services = services(context);
  loop.lifecycle = context.lifecycle;
  loop.workbench = "";
  loop.shell_runtime = std::string(kShellRuntime);
  loop.host_language = params.language.value_or("");
  const types::SystemSettings settings = agent_run::stored_system_settings(task.store);
  loop.sandbox_facts = agent_context::sandbox_fact_input(settings);
  loop.run_hints = params.run_hints;
  loop.user_instructions = context.memory.user_context;
  loop.memory_instructions = context.memory.memory_context;
  loop.capability_flags = run_capability_flags_of(context);
  if (params.cells) loop.agent_composition = agent_setup::cached_agent_composition(params.cells->agent_composition);
  // Loop set-up has announced the assembling phase; the steps announce nothing more.
  loop.sample.assembling_phase_announced = true;
  loop.compaction = agent_compaction::make_compaction_state(params, context.figures.soft_ratio, context.figures.hard_ratio);
  // A paused run waits before its next model request.
  if (!loop.services.wait_until_run_active) {
    loop.services.wait_until_run_active = [](LoopState& state) {
      return wait_until_run_active(state.run_id(), state.task->cancel);
    };
  }
  // Plugin hooks of the turn: Stop and Interrupt at its end, UserPromptSubmit before a request.
  if (!loop.services.run_plugin_hooks) loop.services.run_plugin_hooks = agent_run::run_stop_or_interrupt_hooks;
  loop.services.before_request.push_back(agent_run::queue_turn_context_notes);
  loop.services.before_request.push_back(agent_run::run_user_prompt_submit_hooks);
  // Input queued while the run works continues it at the end of a turn.
  QueuedInputSettings queued = queued_input_settings(settings);
  queued.run_ledger = params.features.run_ledger;
  queued.event_journal = params.features.event_journal;
  loop.accepts_queued_input = queued.enabled;
  if (!loop.services.drain_input) loop.services.drain_input = make_drain_input_service(queued);
  // A stop that continues pending work waits for the run's children and jobs.
  add_pending_child_services(loop.services);
  // The end of a turn registers, verifies and commits the run's deliveries.
  agent_delivery::add_delivery_services(loop.services, task.base_context.delivery_candidates.get());
  // A run that ends settles its planning record, starting from its restored plan.
  loop.planning_enabled = context.planning.policy != types::PlanningPolicy::never;
  auto planning = std::make_shared<SharedPlanningRecord>(context.planning.policy);
  if (const auto& restored = context.planning.plan) {
    planning->replace(initial_planning_record(restored->spec, restored->state));
  }
  // The planning tool fills the same record the model phases read and the end of the run settles.
  task.base_context.planning = planning;
  loop.phases = make_model_phase_state(params, context.assembly ? context.assembly->tool_output_budget : 0, planning);
  task.ports.record_reconnaissance = agent_run::reconnaissance_port(planning, params.features.ledger_on());
  if (!loop.services.settle_planning) {
    loop.services.settle_planning = make_planning_settlement_service(std::move(planning), params.features.ledger_on());
  }
  // Each request's context is assembled from the run's facts.
  if (!loop.services.assemble_context) loop.services.assemble_context = assemble_step_context;
  return pass;
}

// The run's cells learn what the pass decided: the continuation and the verdict.
void publish_pass(const agent_run::RunParams& params, Pass& pass) {
  if (!params.cells) return;
  if (auto slot = pass.loop.turn_record->take_continuation()) {
    params.cells->idle_follow_up.set(agent_setup::IdleFollowUp{std::move(slot->text), slot->mode});
  }
  if (auto verdict = pass.loop.turn_record->last_verdict()) {
    params.cells->end_state.with([&verdict](agent_setup::RunEndState& end) { end.stop_verdict = *verdict; });
  }
}

class TurnLoopDriver final : public agent_setup::TurnDriverPort {
 public:
  explicit TurnLoopDriver(LoopServicesFactory services) : services_(std::move(services)) {}

  boost::asio::awaitable<agent_setup::LoopExit> drive(std::shared_ptr<agent_setup::LoopContext> context) override {
    const agent_run::RunParams& params = *context->params;
    auto tool_lifecycle = build_tool_lifecycle(params.run_id, params.session_id);
    if (!tool_lifecycle) co_return agent_setup::LoopExit::failed(tool_lifecycle.error().display());
    std::unique_ptr<Pass> pass = make_pass(*context, services_);
    pass->task.lifecycle_hooks = std::move(*tool_lifecycle);
    auto driving = turn_driver(pass->loop);
    auto into = await_into(std::move(driving), pass->result);
    co_await std::move(into);
    auto flushing = agent_delivery::flush_run_artifacts(pass->task);
    co_await std::move(flushing);
    publish_pass(params, *pass);
    agent_setup::LoopExit exit = loop_exit_of(pass->result);
    if (exit.kind == agent_setup::LoopExit::Kind::ordinary) {
      exit.outcome = std::make_shared<agent_setup::LoopOutcome>();
      if (!pass->loop.final_assistant_text.empty()) exit.outcome->final_text = pass->loop.final_assistant_text;
    }
    co_return exit;
  }

 private:
  LoopServicesFactory services_;
};

}  // namespace turn_loop_port_detail

agent_setup::LoopExit loop_exit_of(const LoopResult& result) {
  using agent_setup::LoopExit;
  if (const auto* completed = std::get_if<LoopCompleted>(&result)) return LoopExit::ordinary(completed->ended);
  if (std::holds_alternative<LoopInterrupted>(result)) return LoopExit::cancelled();
  const LoopFailure& failure = std::get<LoopFailed>(result).failure;
  switch (failure.kind) {
    case LoopFailure::Kind::interrupted:
    case LoopFailure::Kind::cancelled:
      return LoopExit::cancelled();
    case LoopFailure::Kind::message:
      return LoopExit::failed(failure.message);
    case LoopFailure::Kind::coded:
      break;
  }
  if (failure.code == kRunIncompleteCode) return LoopExit::incomplete(failure.message, failure.code);
  return LoopExit::failed(failure.code, failure.message, failure.error_kind,
                          failure.detail ? failure.detail : failure.category, failure.retryable);
}

std::shared_ptr<agent_setup::TurnDriverPort> make_turn_loop_driver(LoopServicesFactory services) {
  return std::make_shared<turn_loop_port_detail::TurnLoopDriver>(std::move(services));
}

}  // namespace hadrel::app::agent_loop
