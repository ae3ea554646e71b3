#include <hadrel_lib/agent/setup/run_assembly.hpp>

#include <hadrel_db/connection.hpp>
#include <hadrel_lib/agent/setup/plugin_mcp_tools.hpp>
#include <hadrel_lib/agent/setup/plugin_mcp_warmup.hpp>
#include <hadrel_lib/agent/setup/run_cells.hpp>
#include <hadrel_repos/messages_repo.hpp>
#include <hadrel_types/edition.hpp>

// g++ 12 inlines the coroutine frame's class-specific operator new (which
// takes its memory from aligned_alloc) into some ramps and then reports the
// matching class-specific operator delete as a mismatch; the pair is correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace hadrel::app::agent_setup {
namespace run_assembly_detail {

using agent_run::RunParams;

std::string published_workspace(const RunParams& run) {
  auto current = run.cells->current_workspace.get();
  return current && !current->empty() ? *current : run.workspace_dir;
}

}  // namespace run_assembly_detail

using namespace run_assembly_detail;

std::expected<std::optional<KnowledgeBinding>, LoopExit> bind_run_knowledge_for(const RunParams& run,
                                                                               KnowledgeBindingPort* port) {
  auto bound = bind_run_knowledge(run.scene_context, run.entry, port);
  if (!bound) return std::unexpected(knowledge_failure_to_exit(bound.error()));
  return std::move(*bound);
}

boost::asio::awaitable<std::expected<std::shared_ptr<RunAssembly>, LoopExit>> assemble_run_tools(
    std::shared_ptr<const RunParams> params, agent_tools::RunToolSet builtin, std::optional<KnowledgeBinding> knowledge,
    RunAssemblyPorts ports, RunAssemblyInputs inputs) {
  const RunParams& run = *params;
  auto a = std::make_shared<RunAssembly>();
  a->knowledge = std::move(knowledge);

  // Korrin set-up and the tool filters after it.
  a->korrin_settings = builtin.korrin;
  {
    auto probing = setup_korrin(builtin.korrin, run.run_id, ports.korrin, run.cancel, inputs.korrin);
    a->korrin = co_await std::move(probing);
  }
  agent_tools::finish_run_tool_set(builtin, a->korrin.ready, builtin.host, nullptr);
  a->flags = builtin.flags;
  a->tool_output_budget = builtin.tool_output_budget;
  std::vector<tools_core::ToolHandle> tools = std::move(builtin.tools);

  // Plugin runtime: the run's first snapshot wins.
  a->plugins = run.cells->plugin_runtime.get();
  const bool first_plugin_pass = !a->plugins;
  if (first_plugin_pass) {
    auto loading = load_plugin_runtime(ports.plugins, published_workspace(run), run.paths);
    auto loaded = co_await std::move(loading);
    if (!loaded) co_return std::unexpected(LoopExit::failed(loaded.error()));
    a->plugins = run.cells->plugin_runtime.with([&](std::shared_ptr<PluginRuntimeSnapshot>& slot) {
      if (!slot) slot = *loaded;
      return slot;
    });
  }

  // Memory scope and the registration for skill learning.
  {
    auto resolving = resolve_memory_scope(
        ports.memory, MemoryScopeInput{run.run_id, run.session_id, published_workspace(run), run.paths,
                                       inputs.learning_excluded, inputs.level});
    a->memory_scope = co_await std::move(resolving);
  }

  // The skill set, then the check of the required bindings on every pass.
  a->skills = run.cells->skill_set.with([&](std::shared_ptr<RunSkillSet>& slot) {
    return run_skill_set(ports.skills.get(), slot,
                         SkillSetInput{run.paths.skills_dir, a->memory_scope, a->tool_output_budget, a->plugins,
                                       inputs.skill_bindings});
  });
  if (auto refused = check_skill_bindings(a->skills.get(), inputs.skill_bindings)) {
    co_return std::unexpected(LoopExit::failed(std::move(*refused)));
  }

  // Plugin MCP servers: started, and their tools collected, on the run's
  // first pass only; later passes reuse the catalogs, which close at run end.
  a->plugin_catalogue = run.cells->plugin_catalogue.get();
  if (first_plugin_pass || !a->plugin_catalogue) {
    auto starting = start_plugin_mcp_servers(ports.plugins, a->plugins, ports.mcp_sessions, run.cancel,
                                             inputs.plugin_timings);
    PluginMcpSetup started = co_await std::move(starting);
    a->granted_paths = std::move(started.granted_paths);
    bool stored = false;
    a->plugin_catalogue = run.cells->plugin_catalogue.with([&](std::shared_ptr<PluginCatalogueSnapshot>& slot) {
      if (!slot) {
        slot = started.catalogue;
        stored = true;
      }
      return slot;
    });
    // A catalogue that lost the race to the slot is nobody's: its sessions close now.
    if (!stored) {
      PluginMcpCloseGuard discard(std::move(started.catalogue));
    }
  }
  // The started servers' tools, as their catalogs listed and named them, on every pass.
  for (auto& t : plugin_mcp_direct_tools(a->plugin_catalogue)) tools.push_back(std::move(t));

  // The plugin session input baseline.
  {
    auto conn = db::open_db_connection(run.paths.db_path.string());
    if (!conn) co_return std::unexpected(LoopExit::failed(std::string(kPluginBaselineFailurePrefix) + conn.error().text()));
    auto messages = repos::list_session_messages(*conn, run.session_id);
    if (!messages) {
      co_return std::unexpected(LoopExit::failed(std::string(kPluginBaselineFailurePrefix) + messages.error().text()));
    }
    a->input_baseline = plugin_input_baseline(*messages, run.input_message_id);
  }

  // Plugin hooks.
  {
    auto hooking = setup_plugin_hooks(ports.plugins, a->plugins, run.paths, a->input_baseline);
    a->plugin_hooks = co_await std::move(hooking);
  }

  // MCP manager tools, then the office tools (the local wiki switch is off).
  std::vector<tools_core::ToolHandle> meta;
  if (ports.mcp) meta = ports.mcp->meta_tools();
  McpExposure mcp = select_mcp_tools(available_mcp_tools(ports.mcp.get()), std::move(meta), a->flags.tool_defer,
                                     inputs.mcp_budgets);
  for (auto& t : mcp.tools) tools.push_back(std::move(t));
  if (ports.mcp) {
    for (auto& t : ports.mcp->office_tools()) tools.push_back(std::move(t));
  }

  // Knowledge and host tools, capabilities, use_skill, filters and the record.
  ToolExposureInput exposure;
  exposure.run_id = run.run_id;
  exposure.session_id = run.session_id;
  exposure.source = run.source;
  exposure.intl_edition = types::is_intl_edition();
  exposure.binding = a->knowledge ? &*a->knowledge : nullptr;
  exposure.host = ports.host.get();
  exposure.skill_port = ports.skills.get();
  exposure.skills = a->skills;
  exposure.locale = run.language.value_or("");
  exposure.tool_output_budget = a->tool_output_budget;
  exposure.subagents = inputs.subagents;
  exposure.tool_suites = run.tool_suites;
  exposure.scheduled_task_port = inputs.scheduled_task_port;
  exposure.tool_defer = a->flags.tool_defer;
  exposure.browser_agent = a->flags.browser_agent;
  exposure.browser_eval = a->flags.browser_eval;
  exposure.korrin_ready = a->korrin.ready;
  exposure.mcp = mcp.figures;
  ToolExposureResult finished = finish_tool_exposure(std::move(tools), exposure);
  a->tools = std::move(finished.tools);
  a->unavailable = std::move(finished.unavailable);
  a->automation_tools = finished.automation_tools;
  a->exposure = finished.record;
  co_return a;
}

}  // namespace hadrel::app::agent_setup
#pragma GCC diagnostic pop
