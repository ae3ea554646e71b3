// Loop setup: one pass that turns the run parameters into the loop context
// (entry checks, tool set, model client and provider candidates, first-turn
// history and instructions), hands the context to the turn-loop driver and
// returns the loop's exit. The driver and the run's built-in tools belong to
// other parts of the run and arrive through the ports below. Runs on the
// run's task; dropping it at an await point releases what it built.
#pragma once

#include <hadrel_agent_core/model/model_client.hpp>
#include <hadrel_agent_core/model/model_selection.hpp>
#include <hadrel_lib/agent/context/run_memory_context.hpp>
#include <hadrel_lib/agent/run/params.hpp>
#include <hadrel_lib/agent/run/terminal_ledger.hpp>
#include <hadrel_lib/agent/setup/first_turn.hpp>
#include <hadrel_lib/agent/setup/loop_exit.hpp>
#include <hadrel_lib/agent/setup/model_client_setup.hpp>
#include <hadrel_lib/agent/setup/planning_setup.hpp>
#include <hadrel_lib/agent/setup/run_assembly.hpp>
#include <hadrel_lib/agent/tools/run_tool_set.hpp>
#include <hadrel_llm/llm_types.hpp>
#include <hadrel_repos/message_record.hpp>
#include <hadrel_repos/run_hooks_settings.hpp>
#include <hadrel_tools_core/types/tool_context.hpp>
#include <hadrel_tools_core/types/tool_registry.hpp>
#include <hadrel_util/task_spawner.hpp>

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hadrel::app::agent_run {
class InteractionNotifier;
}

namespace hadrel::app::agent_loop {
class RunLifecycle;
}

namespace hadrel::app::agent_titler {
class TitlerGateway;
}

namespace hadrel::app::quick_answer {
struct QuickAnswerServices;
}

namespace hadrel::app::agent_setup {


inline constexpr std::string_view kChannelLoginText = "请在桌面登录后再用频道";
inline constexpr std::string_view kScheduledLoginText = "请先登录后再运行定时任务（AUTH_MISSING）";
inline constexpr std::string_view kProviderKeyText = "该供应商还没有可用的 API Key，请到模型设置中检查";

// The context figures the turn loop reads.
struct ContextFigures {
  std::uint64_t first = 6000;
  std::uint64_t second = 12000;
  double soft_ratio = 0.85;
  double hard_ratio = 0.93;
  std::uint64_t tool_output_budget = 0;
};

struct LoopContext {
  std::shared_ptr<const agent_run::RunParams> params;
  std::shared_ptr<agent_runtime::RunEventSink> sink;
  util::CancellationToken cancel;
  std::shared_ptr<agent_loop::RunLifecycle> lifecycle;
  std::shared_ptr<agent_core::LlmModelClient> model_client;
  std::shared_ptr<agent_run::InteractionNotifier> notifier;  // tells an IM chat what a waiting run needs
  std::vector<agent_core::ModelSelection> candidates;
  std::shared_ptr<const tools_core::ToolRegistry> tools;
  tools_core::ToolContext tool_context;  // the base context each tool call copies
  std::vector<llm::LlmMessage> history;    // the session's conversation so far
  std::vector<std::string> instructions;   // first-turn instructions
  std::vector<repos::ToolHookRule> tool_hooks;
  std::map<std::string, std::string> artifact_purposes;  // normalised path -> purpose
  ContextFigures figures;
  PlanningState planning;  // the run's planning capability and restored plan
  nlohmann::json context_epoch = nlohmann::json::object();  // the session's context epoch record
  std::vector<PriorWebOutcome> prior_web_outcomes;
  FirstTurn first_turn;  // switches, attachment intent and session-start input of the first turn  // what the quick answer this run continues already looked up
  std::string work_dir;
  bool failed_read_replay = true;
  bool finalize = true;  // run the stop/complete notices when the loop ended the run
  agent_run::SessionStatsInputs statistics;  // what the turn loop counts, for session_stats
  std::shared_ptr<RunAssembly> assembly;  // knowledge binding, Korrin, plugins, memory, skills, tool exposure
  agent_context::RunMemoryTexts memory;   // the user and memory context of the run's requests
};

// The turn-loop driver: runs the turns of one pass and returns its exit.
class TurnDriverPort {
 public:
  virtual ~TurnDriverPort() = default;
  virtual boost::asio::awaitable<LoopExit> drive(std::shared_ptr<LoopContext> context) = 0;
};

// The built-in tool set of a run, before the Korrin filters; none for a run that gets none.
using BuiltinToolSet = std::function<agent_tools::RunToolSet(const agent_run::RunParams&)>;

struct LoopSetupServices {
  std::shared_ptr<TurnDriverPort> driver;  // none: the pass fails as not available in this build
  BuiltinToolSet builtin_tools;            // none: the run has no built-in tools
  std::shared_ptr<agent_core::LlmModelClient> model_client;  // the run's, from its usage-ledger scope
  std::shared_ptr<agent_run::InteractionNotifier> notifier;   // the run's, from its run scope
  std::optional<util::TaskSpawner> task_spawner;  // the host's task supervisor; none: no background titler
  std::shared_ptr<agent_titler::TitlerGateway> titler_gateway;  // none: gateway runs get the fallback title
  // The quick-answer branch's switches and light tools; none: this build's switches (the branch is off).
  std::shared_ptr<quick_answer::QuickAnswerServices> quick_answer;
  RunAssemblyPorts ports;  // the subsystems the tool assembly reads; each none in this build
  // The run's memory port; none: no memory engine in this build, the legacy memory files serve.
  std::shared_ptr<agent_context::MemoryContextPort> memory_context;
};

// HADREL_HOST_CHANNEL_PROVIDER_AUTH is exactly "1".
bool host_channel_provider_auth_enabled();
// On unless HADREL_FAILED_READ_REPLAY is "0", "off", "false" or "disabled" (trimmed, any case).
bool failed_read_replay_enabled();

// The entry's login and provider-key checks; the failing exit, or none to go on.
std::optional<LoopExit> check_run_login(const agent_run::RunParams& params,
                                        const std::vector<agent_core::ModelSelection>& candidates);

// The run's provider candidates, or the PROVIDER_HTTP_4XX "empty_model" exit when none has a model.
std::expected<std::vector<agent_core::ModelSelection>, LoopExit> run_candidates(const agent_run::RunParams& params);

// The session's messages as the model sees them.
std::vector<llm::LlmMessage> history_messages(const std::vector<repos::MessageRecord>& messages);

boost::asio::awaitable<LoopExit> loop_setup(std::shared_ptr<const agent_run::RunParams> params,
                                            std::shared_ptr<LoopSetupServices> services);

}  // namespace hadrel::app::agent_setup
