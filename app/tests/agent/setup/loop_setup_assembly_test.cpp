// Loop setup with the tool assembly's ports: where each step hooks into the
// sequence and what the turn loop receives.
#include <hadrel_lib/agent/setup/loop_setup.hpp>
#include <hadrel_lib/agent/setup/model_resolution.hpp>
#include <hadrel_lib/agent/setup/plugin_mcp_tools.hpp>
#include <hadrel_lib/agent/setup/plugin_mcp_warmup.hpp>
#include <hadrel_lib/agent/setup/run_cells.hpp>

#include <fake_mcp_session.hpp>
#include <gtest/gtest.h>

#include "one_server_plugin_port.hpp"

#include "../../agent_setup/run_setup_fixture.hpp"
#include "../../observation_recorder.hpp"
#include "../tools/tool_list_fakes.hpp"

// g++ 12 inlines the coroutine frame's class-specific operator new (which
// takes its memory from aligned_alloc) into some ramps and then reports the
// matching class-specific operator delete as a mismatch; the pair is correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace hadrel::app::agent_setup {
namespace {

using agent_tools::tool_list_fakes::named;
using agent_tools::tool_list_fakes::names_of;

class AssemblyKeepingDriver final : public TurnDriverPort {
 public:
  boost::asio::awaitable<LoopExit> drive(std::shared_ptr<LoopContext> context) override {
    contexts.push_back(context);
    co_return LoopExit::ordinary(true);
  }
  std::vector<std::shared_ptr<LoopContext>> contexts;
};

class AssemblyReadyRuntime final : public KorrinRuntime {
 public:
  std::string model() const override { return "m"; }
  std::string endpoint() const override { return "e"; }
};

class AssemblyReadyKorrin final : public KorrinPort {
 public:
  std::shared_ptr<KorrinRuntime> build_runtime(const KorrinConnectRequest&) override {
    return std::make_shared<AssemblyReadyRuntime>();
  }
  boost::asio::awaitable<KorrinReadiness> readiness(std::shared_ptr<KorrinRuntime>) override {
    co_return KorrinReadiness::ready();
  }
};

class LoopSetupAssemblyTest : public run_setup_fixture::RunSetupStore {
 protected:
  std::shared_ptr<agent_run::RunParams> run_params(const std::string& run_id) {
    auto p = params(run_id);
    RunModelDetails details;
    details.provider.id = "fake";
    details.provider.name = "fake";
    details.provider.api_key = "sk-test";
    details.provider.model = "fake-model";
    p->model_details = std::make_shared<const RunModelDetails>(details);
    p->workspace_dir = (dir_ / "work").string();
    return p;
  }
  std::shared_ptr<LoopSetupServices> services() {
    auto s = std::make_shared<LoopSetupServices>();
    s->driver = driver_;
    s->builtin_tools = [](const agent_run::RunParams&) {
      agent_tools::RunToolSet set;
      for (std::string_view name : {"read_file", "browser_advance", "browser_click", "computer_advance", "delegate_task"}) {
        set.tools.push_back(named(std::string(name)));
      }
      set.korrin = types::default_korrin_settings();
      set.korrin->enabled = true;
      return set;
    };
    return s;
  }
  LoopExit setup(const std::shared_ptr<agent_run::RunParams>& p, std::shared_ptr<LoopSetupServices> s) {
    return runtime_->block_on(loop_setup(p, std::move(s)));
  }
  std::shared_ptr<AssemblyKeepingDriver> driver_ = std::make_shared<AssemblyKeepingDriver>();
};

TEST_F(LoopSetupAssemblyTest, AKnowledgeBindingFailureEndsSetupBeforeAnyHook) {
  auto p = run_params("run-kw");
  p->scene_context = "knowledgeWorkspaceScope: {\"collectionId\":\"c1\"}";
  const LoopExit exit = setup(p, services());
  EXPECT_EQ(exit.kind, LoopExit::Kind::failed_message);
  EXPECT_EQ(exit.message, "INVALID_ARGUMENT: strict scope requires explicit knowledgeWorkspaceProjectId");
  EXPECT_FALSE(p->cells->lifecycle.get());
  EXPECT_TRUE(driver_->contexts.empty());
}

TEST_F(LoopSetupAssemblyTest, KorrinReadinessChoosesTheToolsAndTheExposureIsRecorded) {
  observation_recorder::ObservationRecorder recorder;
  auto s = services();
  s->ports.korrin = std::make_shared<AssemblyReadyKorrin>();
  auto p = run_params("run-korrin");
  const LoopExit exit = setup(p, s);
  ASSERT_EQ(exit.kind, LoopExit::Kind::ordinary) << exit.code << " " << exit.message;
  const auto& context = *driver_->contexts.back();
  ASSERT_TRUE(context.assembly);
  EXPECT_TRUE(context.assembly->korrin.ready);
  EXPECT_EQ(context.assembly->memory_scope, "global");
  EXPECT_EQ(names_of(context.tools->tools()),
            (std::vector<std::string>{"read_file", "browser_advance", "computer_advance", "delegate_task"}));
  bool observed = false;
  for (const auto& o : recorder.seen()) {
    if (o.kind != "tool_exposure") continue;
    observed = true;
    EXPECT_EQ(o.first_id, "run-korrin");
    EXPECT_EQ(o.payload["registeredToolCount"], 4);
    EXPECT_EQ(o.payload["korrinReady"], true);
    EXPECT_EQ(o.payload["mcpMode"], "direct_all");
  }
  EXPECT_TRUE(observed);
}

TEST_F(LoopSetupAssemblyTest, WithoutKorrinTheAdvanceToolsGoAndContinuationsKeepThePluginSnapshot) {
  auto p = run_params("run-plain");
  const LoopExit exit = setup(p, services());
  ASSERT_EQ(exit.kind, LoopExit::Kind::ordinary) << exit.code << " " << exit.message;
  const auto first = p->cells->plugin_runtime.get();
  ASSERT_TRUE(first);
  EXPECT_EQ(names_of(driver_->contexts.back()->tools->tools()),
            (std::vector<std::string>{"read_file", "browser_click", "delegate_task"}));
  ASSERT_EQ(setup(p, services()).kind, LoopExit::Kind::ordinary);
  EXPECT_EQ(p->cells->plugin_runtime.get(), first);
  EXPECT_EQ(driver_->contexts.back()->assembly->plugins, first);
}

TEST_F(LoopSetupAssemblyTest, APluginServerStartsOnceForTheRunAndClosesOnceAtItsEnd) {
  auto starter = std::make_shared<test_support::FakeMcpStarter>();
  starter->servers["files"].tools = {test_support::listed_tool("read", "Read a file")};
  auto s = services();
  s->ports.plugins = std::make_shared<plugin_port_fakes::OneServerPluginPort>(dir_ / "plugin-package");
  s->ports.mcp_sessions = starter;
  auto p = run_params("run-plugin-mcp");

  // Two passes of one run (a continuation): the server starts on the first only.
  for (int pass = 0; pass < 2; ++pass) {
    const LoopExit exit = setup(p, s);
    ASSERT_EQ(exit.kind, LoopExit::Kind::ordinary) << exit.code << " " << exit.message;
    const auto names = names_of(driver_->contexts.back()->tools->tools());
    EXPECT_NE(std::find(names.begin(), names.end(), "use_plugin_mcp_tool"), names.end()) << pass;
    EXPECT_TRUE(starter->log->read(starter->log->closed).empty()) << "closed before the run ended, pass " << pass;
  }
  EXPECT_EQ(starter->log->read(starter->log->started), (std::vector<std::string>{"files"}));
  auto catalogue = p->cells->plugin_catalogue.get();
  ASSERT_TRUE(catalogue);
  EXPECT_EQ(driver_->contexts.front()->assembly->plugin_catalogue, catalogue);
  EXPECT_EQ(driver_->contexts.back()->assembly->plugin_catalogue, catalogue);
  ASSERT_EQ(catalogue->servers.size(), 1u);
  EXPECT_EQ(catalogue->servers[0].name, "files");
  EXPECT_EQ(catalogue->by_name.size(), 1u);

  // The run's end closes the session; the guard of a dropped run task and a
  // second close find nothing left to close.
  runtime_->block_on(close_run_plugin_mcp(catalogue));
  { PluginMcpCloseGuard guard([&] { return p->cells->plugin_catalogue.get(); }); }
  runtime_->block_on(close_run_plugin_mcp(catalogue));
  EXPECT_EQ(starter->log->read(starter->log->closed), (std::vector<std::string>{"files"}));
  EXPECT_EQ(starter->log->read(starter->log->started), (std::vector<std::string>{"files"}));
  EXPECT_TRUE(catalogue->catalogs.at(0)->is_closed());
}

// A plugin server's tool is a tool of its own, right after the run's skill
// set: named as interned, described with its plugin, counted in the exposure
// record and called through the catalog, on every pass of the run.
TEST_F(LoopSetupAssemblyTest, AStartedPluginServersToolIsOfferedDirectly) {
  observation_recorder::ObservationRecorder recorder;
  auto starter = std::make_shared<test_support::FakeMcpStarter>();
  starter->servers["files"].tools = {test_support::listed_tool("read", "Read a file")};
  auto s = services();
  s->ports.plugins = std::make_shared<plugin_port_fakes::OneServerPluginPort>(dir_ / "plugin-package", "Files Plugin");
  s->ports.mcp_sessions = starter;
  auto p = run_params("run-plugin-direct");

  for (int pass = 0; pass < 2; ++pass) {
    ASSERT_EQ(setup(p, s).kind, LoopExit::Kind::ordinary) << pass;
    const auto tools = driver_->contexts.back()->tools->tools();
    const auto names = names_of(tools);
    ASSERT_EQ(names.size(), 6u) << pass;
    const std::string& direct = names[3];
    EXPECT_TRUE(direct.starts_with("pmcp_") && direct.ends_with("__files__read")) << direct;
    EXPECT_EQ(names, (std::vector<std::string>{"read_file", "browser_click", "delegate_task", direct,
                                               "search_plugin_mcp_tool", "use_plugin_mcp_tool"}));
    const auto definition = tools[3]->definition();
    EXPECT_EQ(definition.description, "[plugin-mcp:Files Plugin] Read a file");
    EXPECT_EQ(definition.input_schema, (nlohmann::json{{"type", "object"}}));
    tools_core::ToolContext context;
    EXPECT_EQ(runtime_->block_on(tools[3]->execute({{"path", "a.txt"}}, context)), tools_core::tool_output_text("ok"));
  }
  EXPECT_EQ(starter->log->read(starter->log->started), (std::vector<std::string>{"files"}));
  {
    std::lock_guard lock(starter->log->mutex);
    ASSERT_EQ(starter->log->calls.size(), 2u);
    EXPECT_EQ(starter->log->calls[0], (std::pair<std::string, nlohmann::json>{"files/read", {{"path", "a.txt"}}}));
  }
  EXPECT_TRUE(p->cells->plugin_catalogue.get()->diagnostics().empty());

  std::vector<nlohmann::json> counts;
  for (const auto& o : recorder.seen()) {
    if (o.kind == "tool_exposure" && o.first_id == "run-plugin-direct") counts.push_back(o.payload["registeredToolCount"]);
  }
  EXPECT_EQ(counts, (std::vector<nlohmann::json>{4, 4}));  // the three built-in tools and the plugin's one

  // After the run's end the tool answers with the catalog's closed error.
  runtime_->block_on(close_run_plugin_mcp(p->cells->plugin_catalogue.get()));
  tools_core::ToolContext context;
  EXPECT_EQ(runtime_->block_on(driver_->contexts.back()->tools->tools()[3]->execute({}, context)),
            tools_core::tool_output_error("plugin MCP catalog is closed"));
}

TEST_F(LoopSetupAssemblyTest, AServerWhoseListingFailsGivesOneDiagnosticAndNoTools) {
  observation_recorder::ObservationRecorder recorder;
  auto starter = std::make_shared<test_support::FakeMcpStarter>();
  starter->servers["files"].list_error = extensions::McpError{"bad tool list", std::nullopt};
  auto s = services();
  s->ports.plugins = std::make_shared<plugin_port_fakes::OneServerPluginPort>(dir_ / "plugin-package");
  s->ports.mcp_sessions = starter;
  auto p = run_params("run-plugin-failing");

  for (int pass = 0; pass < 2; ++pass) {
    ASSERT_EQ(setup(p, s).kind, LoopExit::Kind::ordinary) << pass;
    // The search and call tools stay, to report the failure.
    EXPECT_EQ(names_of(driver_->contexts.back()->tools->tools()),
              (std::vector<std::string>{"read_file", "browser_click", "delegate_task", "search_plugin_mcp_tool",
                                        "use_plugin_mcp_tool"}))
        << pass;
  }
  EXPECT_EQ(p->cells->plugin_catalogue.get()->diagnostics(),
            (std::vector<PluginDiagnostic>{{"p1", "PLUGIN_MCP_UNAVAILABLE", "bad tool list"}}));
  for (const auto& o : recorder.seen()) {
    if (o.kind == "tool_exposure" && o.first_id == "run-plugin-failing") {
      EXPECT_EQ(o.payload["registeredToolCount"], 3);
    }
  }
  runtime_->block_on(close_run_plugin_mcp(p->cells->plugin_catalogue.get()));
}

}  // namespace
}  // namespace hadrel::app::agent_setup
#pragma GCC diagnostic pop
