#include <hadrel_lib/agent/loop/sample_guards.hpp>

#include <hadrel_agent_core/context/context_usage.hpp>
#include <hadrel_agent_core/context/token_economy.hpp>
#include <hadrel_agent_core/context/tool_exposure.hpp>
#include <hadrel_agent_runtime/run_event_sink.hpp>
#include <hadrel_lib/agent/loop/context_usage_snapshot.hpp>
#include <hadrel_lib/agent/loop/env_switch.hpp>
#include <hadrel_lib/agent/loop/loop_setup_ops.hpp>
#include <hadrel_lib/agent/loop/provider_native_marker.hpp>
#include <hadrel_lib/agent/loop/request_fingerprints.hpp>
#include <hadrel_lib/agent/loop/sample_operations.hpp>
#include <hadrel_lib/agent/loop/tool_entry_profile.hpp>
#include <hadrel_lib/agent/run/run_store.hpp>
#include <hadrel_lib/agent/tools/background_subagents.hpp>
#include <hadrel_lib/agent/tools/request_tool_exposure.hpp>
#include <hadrel_lib/tools/jobs/job_registry.hpp>
#include <hadrel_tools_core/catalog/tool_table_order.hpp>
#include <hadrel_util/text.hpp>

namespace hadrel::app::agent_loop {

void open_sample_budget(LoopState& state) {
  state.sample.budget_snapshot->clear();
  agent_core::resume_active_clock(state.task->budget_tracker);
}

SharedToolTable shape_request_tools(LoopState& state, const SharedToolTable& exposed) {
  agent_run::RegularTaskState& task = *state.task;
  SampleState& sample = state.sample;
  const auto sticky_value = util::env_var("HADREL_TOOLS_STICKY");
  ShapedToolsKey key;
  key.exposed = exposed;
  key.deferral = agent_core::tool_defer_enabled();
  key.native_markers = env_switch_on("HADREL_PROVIDER_NATIVE_DEFERRED");
  key.sticky = tools_sticky_enabled(sticky_value ? std::optional<std::string_view>(*sticky_value) : std::nullopt);
  key.exposure_revision = agent_core::tool_exposure_revision(task.run.run_id);
  key.activated_tool_count = sample.activated_tool_count;
  // A settled entry profile passes the list through, and the steps below give
  // the table the run keeps again when nothing they read changed.
  const bool settled = sample.entry_state == ToolEntryState::ordinary;
  const SharedToolTable& kept = key.sticky ? sample.sticky_tools : sample.fingerprinted_tools;
  if (settled && sample.shaped_table && key == sample.shaped_key && kept == sample.shaped_table) {
    sample.tools_sticky = key.sticky;
    return sample.shaped_table;
  }

  std::vector<llm::LlmToolDef> definitions = *exposed;
  const tools_core::ToolOrderMap catalogue_order = tools_core::index_tool_order(definitions);
  if (!settled) {
    ToolEntryInput entry;
    entry.run_id = task.run.run_id;
    entry.session_id = task.run.session_id;
    entry.run_mode = task.run.run_mode;
    entry.source = task.run.source;
    entry.run_hints = state.run_hints;
    entry.messages = state.history;
    if (task.registry) entry.registered_tools = task.registry->names();
    entry.non_deferrable = agent_core::non_deferrable_tool_names(task.run.run_id);
    entry.deferral = key.deferral;
    entry.light_switch = env_switch_on("HADREL_TOOL_LIGHT_ENTRY");
    // The run keeps no to-do list of its own in this build; jobs and background sub-agents are the pending work.
    entry.pending_work = jobs::JobRegistry::instance().count_running_session_jobs(task.run.session_id) > 0 ||
                         agent_tools::count_running_background_subagents(task.run.session_id) > 0;
    definitions = apply_tool_entry_profile(sample, entry, std::move(definitions));
  }
  definitions =
      apply_provider_native_markers(std::move(definitions), task.run.run_id, key.deferral, key.native_markers);
  // Tools a step added go behind the catalogue's, which keep their places.
  tools_core::sort_tools_by_catalogue_order(definitions, catalogue_order);
  sample.tools_sticky = key.sticky;
  const std::vector<llm::LlmToolDef> list =
      apply_tool_stickiness(sample, task.run.run_id, std::move(definitions), sample.tools_sticky);
  // The sticky table holds what the list holds; without it the last request's table is kept when unchanged.
  SharedToolTable shaped = sample.tools_sticky ? sample.sticky_tools : share_tool_table(sample.fingerprinted_tools, list);
  if (settled) {
    key.activated_tool_count = sample.activated_tool_count;
    sample.shaped_key = std::move(key);
    sample.shaped_table = shaped;
  } else {
    sample.shaped_table.reset();
  }
  return shaped;
}

void prepare_reloaded_history(LoopState& state) {
  if (state.task->events) {
    emit_assembling_context_phase(*state.task->events, state.task->run.run_id, state.sample.assembling_phase_announced);
  }
  strip_redacted_ui_inputs(state.history);
  apply_tool_argument_overrides(state.history, state.act_ui_arguments);
}

boost::asio::awaitable<repos::ContextUsageSnapshot> emit_request_events(LoopState& state,
                                                                        const std::vector<llm::LlmMessage>& messages,
                                                                        const std::vector<llm::LlmToolDef>& tools) {
  agent_run::RegularTaskState& task = *state.task;
  std::uint64_t window = 0;
  if (!state.candidates.empty() || state.model_override) {
    const agent_core::ModelSelection& route = state.model_override ? *state.model_override : state.candidates.front();
    window = agent_run::resolve_context_windows(state.model_call.windows, route, state.model_call.services.windows)
                 .effective;
  }
  repos::ContextUsageSnapshot usage = measure_request_usage(messages, tools, window, state.model_call.token_memo.get());
  if (task.store) {
    auto persisting = agent_run::run_store_job(task.store, PersistContextUsageJob{task.run.session_id, task.run.run_id, usage});
    co_await std::move(persisting);
  }
  if (task.events) {
    agent_core::report_context_usage(*task.events, task.run.run_id, task.run.session_id, usage);
    emit_request_phase(*task.events, task.run.run_id, task.run.run_mode);
  }
  co_return usage;
}

void note_request_fingerprints(LoopState& state, std::string_view system_prompt, const SharedToolTable& tools) {
  const std::string run_id = state.run_id();
  const std::string session_id = state.session_id();
  note_system_prompt_fingerprint(state.sample, run_id, session_id, system_prompt);
  note_tools_table_fingerprint(state.sample, run_id, session_id, tools, state.sample.tools_sticky);
}

}  // namespace hadrel::app::agent_loop
