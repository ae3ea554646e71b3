// The middle stretch of loop setup that assembles a run's tool list after
// its built-in tools: the Korrin set-up and the filters after it, the plugin
// runtime, the memory scope, the skill set and its binding check, the plugin
// MCP servers and their tools, the plugin session input baseline, the plugin
// hooks, the MCP tools, the knowledge and host tools and the tool exposure
// record. The subsystems it reads arrive as the ports below; each one absent
// leaves its step at the empty value its step allows. Runs on the run's task.
#pragma once

#include <hadrel_lib/agent/run/params.hpp>
#include <hadrel_lib/agent/setup/knowledge_binding.hpp>
#include <hadrel_lib/agent/setup/korrin_setup.hpp>
#include <hadrel_lib/agent/setup/loop_exit.hpp>
#include <hadrel_lib/agent/setup/mcp_tool_exposure.hpp>
#include <hadrel_lib/agent/setup/memory_scope.hpp>
#include <hadrel_lib/agent/setup/plugin_setup.hpp>
#include <hadrel_lib/agent/setup/run_skill_set.hpp>
#include <hadrel_lib/agent/setup/tool_exposure_record.hpp>
#include <hadrel_lib/agent/tools/run_tool_set.hpp>

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace hadrel::db {
class DbConnection;
}

namespace hadrel::app::agent_setup {

// The subsystems loop setup reads; none of them is built into this core yet.
// `mcp_sessions` is the MCP client that opens the plugins' server sessions.
struct RunAssemblyPorts {
  std::shared_ptr<KnowledgeBindingPort> knowledge;
  std::shared_ptr<KorrinPort> korrin;
  std::shared_ptr<PluginRuntimePort> plugins;
  std::shared_ptr<RunMemoryPort> memory;
  std::shared_ptr<RunSkillPort> skills;
  std::shared_ptr<RunMcpPort> mcp;
  std::shared_ptr<RunHostToolsPort> host;
  std::shared_ptr<extensions::McpSessionStarter> mcp_sessions;  // none: plugin MCP servers fail to start
};

// What the assembly hands on to the rest of loop setup and the turn loop.
struct RunAssembly {
  std::optional<KnowledgeBinding> knowledge;  // set at the entry
  KorrinSetup korrin;
  std::optional<types::KorrinSettings> korrin_settings;  // as stored, for the run's decision
  agent_tools::RunToolFlags flags;
  std::uint64_t tool_output_budget = 0;
  std::shared_ptr<PluginRuntimeSnapshot> plugins;
  std::shared_ptr<PluginCatalogueSnapshot> plugin_catalogue;
  std::shared_ptr<PluginHookSnapshot> plugin_hooks;
  std::vector<std::string> granted_paths;
  std::string memory_scope = std::string(kGlobalMemoryScope);
  std::shared_ptr<RunSkillSet> skills;
  std::vector<std::string> input_baseline;
  std::map<std::string, std::string> unavailable;  // capability -> reason
  bool automation_tools = false;
  ToolExposureRecord exposure;
  std::vector<tools_core::ToolHandle> tools;  // the run's final tool list
};

// The inputs of the assembly that the run parameters do not carry yet.
struct RunAssemblyInputs {
  const RequiredSkillBindings* skill_bindings = nullptr;
  bool subagents = true;
  bool scheduled_task_port = false;
  bool learning_excluded = false;
  std::string level;
  KorrinSetupOptions korrin = {};
  PluginMcpTimings plugin_timings = {};
  McpBudgets mcp_budgets = McpBudgets::from_environment();
};

// A.2/A.15: binds the run's knowledge and returns the first-turn knowledge texts.
std::expected<std::optional<KnowledgeBinding>, LoopExit> bind_run_knowledge_for(const agent_run::RunParams& run,
                                                                               KnowledgeBindingPort* port);

// B: the assembly over the built-in tool set; a failure is the loop exit.
boost::asio::awaitable<std::expected<std::shared_ptr<RunAssembly>, LoopExit>> assemble_run_tools(
    std::shared_ptr<const agent_run::RunParams> params, agent_tools::RunToolSet builtin,
    std::optional<KnowledgeBinding> knowledge, RunAssemblyPorts ports, RunAssemblyInputs inputs = {});

}  // namespace hadrel::app::agent_setup
