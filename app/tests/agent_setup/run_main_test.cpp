#include <hadrel_agent_runtime/running_runs.hpp>
#include <hadrel_lib/agent/setup/loop_setup.hpp>
#include <hadrel_lib/agent/setup/model_resolution.hpp>
#include <hadrel_lib/agent/setup/run_lifecycle.hpp>
#include <hadrel_lib/agent/setup/run_main.hpp>
#include <hadrel_lib/agent/setup/run_registrations.hpp>
#include <hadrel_lib/commands/runs/start_run.hpp>
#include <hadrel_repos/messages_repo.hpp>
#include <hadrel_util/clock.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fake_llm_scripts.hpp>
#include <fake_mcp_session.hpp>
#include <fake_llm_server.hpp>
#include <fstream>
#include <functional>

#include "../../../components/hadrel-repos/tests/fake_secret_store.hpp"
#include "../agent/setup/one_server_plugin_port.hpp"
#include "run_setup_fixture.hpp"

// g++ 12 inlines the coroutine frame's class-specific operator new (which
// takes its memory from aligned_alloc) into some ramps and then reports the
// matching class-specific operator delete as a mismatch; the pair is correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace hadrel::app::agent_setup {
namespace {

namespace fake_llm = tolvane::testing::fake_llm;
using orchestration::RunTerminalOutcome;

// A turn-loop driver whose passes the test scripts.
class ScriptedDriver final : public TurnDriverPort {
 public:
  using Pass = std::function<boost::asio::awaitable<LoopExit>(std::shared_ptr<LoopContext>)>;
  boost::asio::awaitable<LoopExit> drive(std::shared_ptr<LoopContext> context) override {
    contexts.push_back(context);
    const std::size_t n = contexts.size() - 1;
    auto pass = passes.at(std::min(n, passes.size() - 1))(context);
    co_return co_await std::move(pass);
  }
  std::vector<Pass> passes;
  std::vector<std::shared_ptr<LoopContext>> contexts;
};

ScriptedDriver::Pass exit_with(LoopExit exit) {
  return [exit](std::shared_ptr<LoopContext>) -> boost::asio::awaitable<LoopExit> { co_return exit; };
}

// An idle pass that leaves a follow-up for the next one.
ScriptedDriver::Pass idle_with(std::optional<IdleFollowUp> follow) {
  return [follow](std::shared_ptr<LoopContext> context) -> boost::asio::awaitable<LoopExit> {
    context->params->cells->idle_follow_up.set(follow);
    co_return LoopExit::ordinary(false);
  };
}

// One model call through the run's model client to its first candidate.
ScriptedDriver::Pass call_model() {
  return [](std::shared_ptr<LoopContext> context) -> boost::asio::awaitable<LoopExit> {
    agent_core::ModelCompletionRequest request;
    request.selection = context->candidates.at(0);
    request.messages = context->history;
    request.cancel = context->cancel;
    auto completing = context->model_client->complete(std::move(request), [](llm::LlmStreamEvent) {});
    auto result = co_await std::move(completing);
    if (!result) co_return LoopExit::failed("model call failed");
    context->statistics.steps = 1;
    co_return LoopExit::ordinary(true);
  };
}

class RunMainTest : public run_setup_fixture::RunSetupStore {
 protected:
  std::shared_ptr<agent_run::RunParams> run_params(const std::string& run_id, std::string_view profile = "legacy") {
    auto p = params(run_id, profile);
    RunModelDetails details;
    details.provider.id = "fake";
    details.provider.name = "fake";
    details.provider.base_url = server_.url("/p1/v1");
    details.provider.api_key = "sk-test";
    details.provider.model = "fake-model";
    details.provider.api_style = types::ApiStyle::chat;
    p->model_details = std::make_shared<const RunModelDetails>(details);
    p->provider_id = "fake";
    p->model = "fake-model";
    p->workspace_dir = (std::filesystem::path(dir_) / "work").string();
    return p;
  }
  std::shared_ptr<RunMainServices> services() {
    auto s = std::make_shared<RunMainServices>();
    s->loop.driver = driver_;
    s->terminal->wait_checkpoint = [](std::string, std::chrono::milliseconds) -> boost::asio::awaitable<bool> {
      co_return true;
    };
    s->ledger_pause = [](std::chrono::milliseconds) {};
    return s;
  }
  RunTerminalOutcome run(const std::shared_ptr<agent_run::RunParams>& p) {
    return runtime_->block_on(run_scope(p, services()));
  }
  LoopExit setup(const std::shared_ptr<agent_run::RunParams>& p) {
    auto s = std::make_shared<LoopSetupServices>(services()->loop);
    return runtime_->block_on(loop_setup(p, s));
  }

  fake_llm::FakeLlmServer server_;
  std::shared_ptr<ScriptedDriver> driver_ = std::make_shared<ScriptedDriver>();
};

TEST_F(RunMainTest, LoginAndProviderKeyChecksOfTheEntry) {
  driver_->passes = {exit_with(LoopExit::ordinary(true))};
  struct Case {
    std::string name;
    types::RunSource source;
    std::optional<std::string> token;
    std::string provider_id;
    std::string key;
    std::optional<std::string> env;
    std::optional<std::string> code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"channel without token", types::RunSource::channel, std::nullopt, "fake", "sk", std::nullopt, "AUTH_MISSING",
       std::string(kChannelLoginText)},
      {"channel auth word true", types::RunSource::channel, "", "fake", "sk", "true", "AUTH_MISSING",
       std::string(kChannelLoginText)},
      {"channel auth allowed", types::RunSource::channel, std::nullopt, "fake", "sk", "1", std::nullopt, ""},
      {"channel gateway", types::RunSource::channel, std::nullopt, "brantle", "", "1", "AUTH_MISSING",
       std::string(kChannelLoginText)},
      {"key missing", types::RunSource::local, std::nullopt, "fake", "", std::nullopt, "PROVIDER_KEY_MISSING",
       std::string(kProviderKeyText)},
      {"scheduled gateway", types::RunSource::scheduler, std::nullopt, "brantle", "", std::nullopt, "AUTH_MISSING",
       std::string(kScheduledLoginText)},
      {"scheduled with a key", types::RunSource::scheduler, std::nullopt, "fake", "sk", std::nullopt, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    if (c.env) {
      ::setenv("HADREL_HOST_CHANNEL_PROVIDER_AUTH", c.env->c_str(), 1);
    } else {
      ::unsetenv("HADREL_HOST_CHANNEL_PROVIDER_AUTH");
    }
    auto p = run_params("run-" + c.name);
    p->source = c.source;
    p->login_token = c.token;
    RunModelDetails details = *static_cast<const RunModelDetails*>(p->model_details.get());
    details.provider.id = c.provider_id;
    details.provider.api_key = c.key;
    p->model_details = std::make_shared<const RunModelDetails>(details);
    const LoopExit exit = setup(p);
    if (!c.code) {
      EXPECT_EQ(exit.kind, LoopExit::Kind::ordinary) << c.name << ": " << exit.message;
      continue;
    }
    EXPECT_EQ(exit.kind, LoopExit::Kind::failed_error) << c.name;
    EXPECT_EQ(exit.code, *c.code) << c.name;
    EXPECT_EQ(exit.message, c.message) << c.name;
    if (*c.code == "AUTH_MISSING") {
      EXPECT_EQ(exit.error_kind, "auth") << c.name;
      EXPECT_EQ(exit.detail, "token_missing") << c.name;
    } else {
      EXPECT_EQ(exit.detail, "api_key_missing") << c.name;
    }
    EXPECT_FALSE(exit.retryable) << c.name;
    // The entry refuses before any lifecycle hook is registered.
    EXPECT_FALSE(p->cells->lifecycle.get()) << c.name;
  }
  ::unsetenv("HADREL_HOST_CHANNEL_PROVIDER_AUTH");
}

TEST_F(RunMainTest, SetupRefusalsAndWhatTheDriverGets) {
  auto blank = run_params("run-blank");
  RunModelDetails details = *static_cast<const RunModelDetails*>(blank->model_details.get());
  details.provider.model = "   ";
  blank->model_details = std::make_shared<const RunModelDetails>(details);
  const LoopExit empty = setup(blank);
  EXPECT_EQ(empty.code, "PROVIDER_HTTP_4XX");
  EXPECT_EQ(empty.message, kNoModelText);
  EXPECT_EQ(empty.error_kind, "not_found");
  EXPECT_EQ(empty.detail, "empty_model");

  auto no_driver = std::make_shared<LoopSetupServices>();
  const LoopExit unavailable = runtime_->block_on(loop_setup(run_params("run-nd"), no_driver));
  EXPECT_EQ(unavailable.code, "NOT_AVAILABLE_IN_BUILD");

  repos::MessageRecord m;
  m.session_id = session_;
  m.role = "user";
  m.content = "what is 2+2?";
  m.created_at = util::now_unix_ms();
  ASSERT_TRUE(repos::append_session_message(conn(), m));
  driver_->passes = {exit_with(LoopExit::ordinary(true))};
  auto p = run_params("run-ctx");
  p->scene_context = "scene text";
  sink_ = std::make_shared<run_setup_fixture::KeepingSink>();
  p->sink = sink_;
  const LoopExit ok = setup(p);
  ASSERT_EQ(ok.kind, LoopExit::Kind::ordinary);
  const auto& context = *driver_->contexts.back();
  ASSERT_EQ(context.history.size(), 1u);
  EXPECT_EQ(context.history[0].content, "what is 2+2?");
  // The shell and runtime guidance first, then the run's context texts.
  ASSERT_EQ(context.instructions.size(), 2u);
  EXPECT_TRUE(context.instructions[0].starts_with("【命令与本地运行时】")) << context.instructions[0];
  EXPECT_EQ(context.instructions[1], "scene text");
  EXPECT_EQ(context.candidates.at(0).model_id, "fake-model");
  EXPECT_EQ(context.figures.first, 6000u);
  EXPECT_EQ(context.tool_context.run_id, "run-ctx");
  EXPECT_EQ(context.tool_context.work_dir, p->workspace_dir);
  EXPECT_FALSE(context.tool_context.unattended);
  EXPECT_EQ(p->cells->current_workspace.get(), p->workspace_dir);
  EXPECT_EQ(sink_->phases(), (std::vector<std::string>{"assembling_context", "finalizing"}));
  EXPECT_EQ(sink_->types().back(), "session_stats");
}

TEST_F(RunMainTest, FailedReadReplaySwitch) {
  ::setenv("HADREL_FAILED_READ_REPLAY", "  OFF ", 1);
  EXPECT_FALSE(failed_read_replay_enabled());
  ::setenv("HADREL_FAILED_READ_REPLAY", "no", 1);
  EXPECT_TRUE(failed_read_replay_enabled());
  ::unsetenv("HADREL_FAILED_READ_REPLAY");
  EXPECT_TRUE(failed_read_replay_enabled());
}

TEST_F(RunMainTest, ALedgerRunWritesItsRowAndEndsJournaled) {
  driver_->passes = {exit_with(LoopExit::ordinary(true))};
  auto p = run_params("run-ledger", "ledger-shadow");
  EXPECT_EQ(run(p), RunTerminalOutcome::succeeded({}));
  EXPECT_EQ(event_types("run-ledger"), (std::vector<std::string>{"run.running", "telemetry.context", "run.succeeded"}));
  EXPECT_EQ(find_run("run-ledger")->status, repos::RunStatus::succeeded);
  const auto types = sink_->types();
  ASSERT_GE(types.size(), 2u);
  EXPECT_EQ(types.front(), "run_started");
  EXPECT_EQ(types.back(), "done");
  EXPECT_TRUE(sink_->of_type("done")[0].journal_id);

  // Run ledger on, event journal off: no row, run_started still emitted.
  sink_ = std::make_shared<run_setup_fixture::KeepingSink>();
  auto half = run_params("run-half", "ledger-shadow");
  half->features.event_journal = false;
  run(half);
  EXPECT_FALSE(find_run("run-half"));
  EXPECT_EQ(sink_->types().front(), "run_started");
  EXPECT_FALSE(sink_->of_type("done")[0].journal_id);
}

TEST_F(RunMainTest, IdleExitsContinueOnlyWithAUsableFollowUp) {
  // No follow-up: invariant_violation.
  driver_->passes = {idle_with(std::nullopt)};
  EXPECT_EQ(run(run_params("run-none")),
            RunTerminalOutcome::failed("invariant_violation",
                                       "run loop requested continuation without a usable idle follow-up"));
  // An unflagged empty text: the same.
  driver_ = std::make_shared<ScriptedDriver>();
  driver_->passes = {idle_with(IdleFollowUp{std::string(), 0})};
  EXPECT_EQ(run(run_params("run-empty")).code(), "invariant_violation");

  // A flagged follow-up continues without storing; an unflagged one stores a goal_resume message.
  driver_ = std::make_shared<ScriptedDriver>();
  driver_->passes = {idle_with(IdleFollowUp{std::nullopt, 2}), idle_with(IdleFollowUp{std::string("keep going"), 0}),
                     exit_with(LoopExit::ordinary(true))};
  auto p = run_params("run-go");
  EXPECT_EQ(run(p), RunTerminalOutcome::succeeded({}));
  EXPECT_EQ(driver_->contexts.size(), 3u);
  EXPECT_EQ(p->cells->continuations.get(), 1);
  auto messages = *repos::list_session_messages(conn(), session_);
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back().source, "goal_resume");
  EXPECT_NE(messages.back().content.find("keep going"), std::string::npos);
}

TEST_F(RunMainTest, APluginMcpServerStartsOnceAndClosesOnceWhenTheRunEnds) {
  auto starter = std::make_shared<test_support::FakeMcpStarter>();
  starter->servers["files"].tools = {test_support::listed_tool("read")};
  auto open_during_pass = [starter](std::shared_ptr<LoopContext> context) -> boost::asio::awaitable<LoopExit> {
    EXPECT_EQ(starter->log->read(starter->log->started), (std::vector<std::string>{"files"}));
    EXPECT_TRUE(starter->log->read(starter->log->closed).empty());
    EXPECT_TRUE(context->params->cells->plugin_catalogue.get());
    co_return LoopExit::ordinary(false);
  };
  driver_->passes = {[open_during_pass](std::shared_ptr<LoopContext> context) -> boost::asio::awaitable<LoopExit> {
                       context->params->cells->idle_follow_up.set(IdleFollowUp{std::nullopt, 2});
                       auto checking = open_during_pass(context);
                       co_return co_await std::move(checking);
                     },
                     [open_during_pass](std::shared_ptr<LoopContext> context) -> boost::asio::awaitable<LoopExit> {
                       auto checking = open_during_pass(context);
                       co_await std::move(checking);
                       co_return LoopExit::ordinary(true);
                     }};
  auto s = services();
  s->loop.ports.plugins = std::make_shared<plugin_port_fakes::OneServerPluginPort>(std::filesystem::path(dir_) / "pkg");
  s->loop.ports.mcp_sessions = starter;
  auto p = run_params("run-plugin-mcp");
  EXPECT_EQ(runtime_->block_on(run_scope(p, s)), RunTerminalOutcome::succeeded({}));
  EXPECT_EQ(driver_->contexts.size(), 2u);
  EXPECT_EQ(starter->log->read(starter->log->started), (std::vector<std::string>{"files"}));
  EXPECT_EQ(starter->log->read(starter->log->closed), (std::vector<std::string>{"files"}));
}

TEST_F(RunMainTest, ACancelledRunEndsCancelledAndReleasesItsRegistrations) {
  driver_->passes = {[](std::shared_ptr<LoopContext> context) -> boost::asio::awaitable<LoopExit> {
    EXPECT_TRUE(agent_runtime::is_run_registered(context->params->run_id, context->params->session_id));
    EXPECT_TRUE(data_root_holder(context->params->paths.memory_dir, context->params->run_id));
    EXPECT_TRUE(find_run_sidecar(context->params->run_id));
    context->params->cancel.cancel();
    co_return LoopExit::cancelled();
  }};
  auto p = run_params("run-stop");
  EXPECT_EQ(run(p), RunTerminalOutcome::cancelled(orchestration::CancelReason::user_requested()));
  EXPECT_FALSE(agent_runtime::is_run_registered("run-stop", session_));
  EXPECT_FALSE(data_root_holder(p->paths.memory_dir, "run-stop"));
  EXPECT_FALSE(find_run_sidecar("run-stop"));
  EXPECT_TRUE(p->cells->lifecycle.get()->disposed());
  EXPECT_EQ(sink_->of_type("done").at(0).json["cancelReason"], "userRequested");

  // Cancelled before the pass: the run ends without driving the loop.
  driver_ = std::make_shared<ScriptedDriver>();
  driver_->passes = {exit_with(LoopExit::ordinary(true))};
  auto early = run_params("run-early");
  early->cancel.cancel();
  EXPECT_EQ(run(early).kind(), RunTerminalOutcome::Kind::cancelled);
  EXPECT_TRUE(driver_->contexts.empty());
}

TEST_F(RunMainTest, TheUsageLedgerRecordsTheRunsModelCalls) {
  server_.script("/p1/v1/chat/completions", {fake_llm::chat_text_reply({"4"})});
  driver_->passes = {call_model()};
  ::setenv("HADREL_LLM_USAGE_LEDGER", "on", 1);
  auto p = run_params("run-usage");
  const auto outcome = run(p);
  ::unsetenv("HADREL_LLM_USAGE_LEDGER");
  EXPECT_EQ(outcome, RunTerminalOutcome::succeeded({}));
  ASSERT_EQ(server_.requests().size(), 1u);
  std::ifstream in(p->paths.data_dir / "diagnostics" / "llm-usage" / "run-run-usage.jsonl");
  ASSERT_TRUE(in);
  std::vector<std::string> kinds;
  for (std::string line; std::getline(in, line);) {
    auto record = nlohmann::json::parse(line);
    EXPECT_EQ(record["rootRunId"], "run-usage");
    kinds.push_back(record.value("kind", ""));
  }
  ASSERT_GE(kinds.size(), 3u);
  EXPECT_EQ(kinds.front(), "run_started");
  EXPECT_GT(std::count_if(kinds.begin(), kinds.end(), [](const auto& k) { return k != "run_started" && k != "run_finished" && k != "scope_drained"; }), 0);
  EXPECT_NE(std::find(kinds.begin(), kinds.end(), "run_finished"), kinds.end());

  // Switched on with another word: no ledger.
  ::setenv("HADREL_LLM_USAGE_LEDGER", "ON", 1);
  run(run_params("run-upper"));
  ::unsetenv("HADREL_LLM_USAGE_LEDGER");
  EXPECT_FALSE(std::filesystem::exists(p->paths.data_dir / "diagnostics" / "llm-usage" / "run-run-upper.jsonl"));
}

// The whole road in this process: the fake provider saved as the default, the
// run start with the resolver and the run body, one model call, the terminal;
// on the path of a task of its own and on the run manager's lane.
TEST_F(RunMainTest, AStartedRunUsesTheDefaultProviderAndEndsSucceeded) {
  server_.script("/p1/v1/chat/completions", {fake_llm::chat_text_reply({"Hel", "lo"})});
  auto secrets = std::make_shared<repos::fake_secret_store::FakeSecretStore>();
  repos::Provider fake;
  fake.id = "fake";
  fake.name = "Fake";
  fake.base_url = server_.url("/p1/v1");
  fake.api_key = "sk-fake";
  fake.model = "fake-model";
  fake.models = {"fake-model"};
  fake.is_default = true;
  fake.api_style = types::ApiStyle::chat;
  ASSERT_TRUE(repos::save_provider(conn(), fake, *secrets));
  driver_->passes = {call_model()};

  int n = 0;
  for (std::string profile : {"ledger-shadow", "managed-plan-beta"}) {
    exec(fmt::format(R"(INSERT OR REPLACE INTO settings (key, value) VALUES ('system', '{{"orchestrationProfile":"{}"}}'))",
                     profile));
    sink_ = std::make_shared<run_setup_fixture::KeepingSink>();
    const std::string run_id = fmt::format("run-road-{}", n++);
    runs::StartRunRequest r{.core = core_, .run_manager = *manager_};
    r.run_id = run_id;
    r.session_id = session_;
    r.goal = "say hello " + profile;
    r.event_sink = sink_;
    r.services.models = make_run_model_resolver(core_, secrets);
    r.services.body = make_run_body(services());
    auto started = runtime_->block_on(runs::start_run(std::move(r)));
    ASSERT_EQ(started.kind, runs::StartRunOutcome::Kind::started) << started.text;
    ASSERT_TRUE(started.completion);
    auto outcome = runtime_->block_on(started.completion->wait());
    ASSERT_TRUE(outcome) << profile;
    EXPECT_EQ(*outcome, RunTerminalOutcome::succeeded({})) << profile;
    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), static_cast<std::size_t>(n)) << profile;
    EXPECT_EQ(requests.back().json_body()["model"], "fake-model");
    EXPECT_EQ(requests.back().header("authorization"), "Bearer sk-fake");
    EXPECT_EQ(find_run(run_id)->status, repos::RunStatus::succeeded) << profile;
    EXPECT_EQ(find_run(run_id)->provider_id, "fake") << profile;
    const auto journal = event_types(run_id);
    EXPECT_EQ(std::count(journal.begin(), journal.end(), "run.succeeded"), 1) << profile;
    const auto types = sink_->types();
    EXPECT_NE(std::find(types.begin(), types.end(), "run_started"), types.end()) << profile;
    EXPECT_EQ(sink_->of_type("done").size(), 1u) << profile;
  }
}

}  // namespace
}  // namespace hadrel::app::agent_setup
#pragma GCC diagnostic pop
