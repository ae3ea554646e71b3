#include <hadrel_lib/agent/loop/turn_loop_port.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <hadrel_agent_core/model/model_client.hpp>
#include <hadrel_core/core_state.hpp>
#include <hadrel_lib/agent/context/turn_facts.hpp>
#include <hadrel_lib/agent/loop/sample_step.hpp>
#include <hadrel_lib/agent/loop/turn_driver.hpp>
#include <hadrel_lib/agent/setup/model_resolution.hpp>
#include <hadrel_lib/agent/setup/run_cells.hpp>
#include <hadrel_lib/agent/setup/run_lifecycle.hpp>
#include <hadrel_llm/llm_client.hpp>
#include <hadrel_orchestration/run_manager/run_control.hpp>
#include <hadrel_repos/agent_runs.hpp>
#include <hadrel_repos/messages_repo.hpp>
#include <hadrel_repos/run_journal.hpp>

#include <fake_llm_scripts.hpp>

#include "../../agent_run/agent_run_fakes.hpp"
#include "loop_test_route.hpp"
#include "../../agent_setup/run_setup_fixture.hpp"

namespace fake_llm = tolvane::testing::fake_llm;

namespace hadrel::app::agent_loop {
namespace turn_loop_port_test {

using agent_run::agent_run_fakes::run_sync;
using agent_setup::LoopExit;

class TurnLoopPort : public run_setup_fixture::RunSetupStore {
 protected:
  std::shared_ptr<agent_setup::LoopContext> context(const std::string& run_id) {
    auto ctx = std::make_shared<agent_setup::LoopContext>();
    params_ = params(run_id);
    {
      // A started run has its row; the end of the run journals its planning settlement there.
      auto lock = core::core_db_lock(*core_);
      auto inserted = repos::insert_agent_run(lock.connection(), repos::NewAgentRun{run_id, session_, "execute"}, "{}", 1);
      EXPECT_TRUE(inserted) << inserted.error().text();
    }
    // A production run is registered with the run manager; its pause gate looks there.
    params_->cancel = orchestration::register_run_control(run_id);
    ctx->params = params_;
    ctx->sink = sink_;
    ctx->cancel = params_->cancel;
    ctx->lifecycle = agent_setup::ensure_lifecycle_registry(*params_);
    ctx->model_client =
        std::make_shared<agent_core::BlockingPoolModelClient>(llm::build_llm_http_client(), pool_.get_executor());
    ctx->candidates = {loop_test_route::fake_chat_route(server_)};
    ctx->tools = std::make_shared<const tools_core::ToolRegistry>();
    ctx->instructions = {"first-turn instruction"};
    return ctx;
  }

  fake_llm::FakeLlmServer server_;
  boost::asio::thread_pool pool_{2};
  std::shared_ptr<agent_run::RunParams> params_;
};

TEST_F(TurnLoopPort, APassOfTheLoopEndsTheRunWithItsAnswer) {
  server_.script(fake_llm::kChatPath, {fake_llm::chat_text_reply({"All ", "set."})});
  auto driver = make_turn_loop_driver();
  LoopExit exit = run_sync(driver->drive(context("run-port-1")));
  ASSERT_EQ(exit.kind, LoopExit::Kind::ordinary) << exit.message;
  EXPECT_TRUE(exit.finished);
  ASSERT_TRUE(exit.outcome && exit.outcome->final_text);
  EXPECT_EQ(*exit.outcome->final_text, "All set.");
  EXPECT_EQ(params_->cells->end_state.get().stop_verdict, "model_stop");
  const auto phases = sink_->phases();
  EXPECT_EQ(phases.back(), "turn_complete");
  const std::string system =
      server_.requests().at(0).json_body()["messages"][0]["content"].get<std::string>();
  EXPECT_NE(system.find("first-turn instruction"), std::string::npos);
  // The request carries the assembled context: the security and environment
  // facts, the situation block with the user's wording, the step's notes.
  EXPECT_NE(system.find(agent_context::permission_fact("")), std::string::npos) << system;
  EXPECT_NE(system.find("沙箱档：workspace（"), std::string::npos) << system;
  EXPECT_NE(system.find("<situation>"), std::string::npos) << system;
  EXPECT_NE(system.find("/bin/sh"), std::string::npos) << system;
  auto conn = core::core_db_lock(*core_);
  auto messages = repos::list_session_messages(conn.connection(), session_);
  ASSERT_TRUE(messages);
  ASSERT_FALSE(messages->empty());
  EXPECT_EQ(messages->back().content, "All set.");
  // The ended run settled its unplanned record and said so; this profile keeps
  // no run ledger, so nothing is journalled.
  auto settled = conn.connection().query_rows(
      "SELECT payload_json FROM run_events WHERE run_id = 'run-port-1' AND event_type = 'planning.settled'");
  ASSERT_TRUE(settled);
  EXPECT_TRUE(settled->empty());
  const auto types = sink_->types();
  EXPECT_NE(std::ranges::find(types, "planning_updated"), types.end());
}

TEST_F(TurnLoopPort, ARunWithImagesMovesToItsVisualModelBeforeItsFirstRequest) {
  auto driver = make_turn_loop_driver();
  auto ctx = context("run-port-visual");
  // An Auto run routed through the AI-content service, started with an image.
  auto params = std::make_shared<agent_run::RunParams>(*params_);
  agent_setup::RunModelDetails details;
  details.preferred_vision = "vision-model";
  params->model_details = std::make_shared<const agent_setup::RunModelDetails>(details);
  params->attachments = std::vector<repos::Attachment>{{"/tmp/red.png", "red.png", "image", 10, std::nullopt}};
  ctx->params = params;
  ctx->candidates.front().fallback_provider_id = "brantle";
  LoopExit exit = run_sync(driver->drive(ctx));
  // Calls through the service need its request signature, which this build cannot make.
  EXPECT_NE(exit.message.find("not available in this build"), std::string::npos) << exit.message;
  EXPECT_TRUE(server_.requests().empty());
  const auto visual = sink_->of_type("run_phase");
  const auto moved = std::ranges::find_if(visual, [](const auto& e) { return e.json["phase"] == "auto_visual"; });
  ASSERT_NE(moved, visual.end());
  EXPECT_EQ(moved->json["detail"], "auto_phase=visual;model=vision-model");
  EXPECT_EQ(moved->json["autoResolvedModelId"], "vision-model");
}

TEST_F(TurnLoopPort, SteerInputQueuedDuringTheTurnContinuesTheRun) {
  server_.script(fake_llm::kChatPath, {fake_llm::chat_text_reply({"First answer."})});
  auto driver = make_turn_loop_driver();
  auto ctx = context("run-port-3");
  {
    auto lock = core::core_db_lock(*core_);
    auto queued = lock.connection().execute_cached_with(
        "INSERT INTO run_input_queue (id, session_id, run_id, mode, text, position, priority, revision, created_at, "
        "updated_at) VALUES ('qi_1', ?, 'run-port-3', 'steer', 'also check the logs', 1024, 0, 1, 1, 1)",
        session_);
    ASSERT_TRUE(queued) << queued.error().text();
  }
  LoopExit exit = run_sync(driver->drive(ctx));
  ASSERT_EQ(exit.kind, LoopExit::Kind::ordinary) << exit.message;
  EXPECT_FALSE(exit.finished);
  auto follow = params_->cells->idle_follow_up.get();
  ASSERT_TRUE(follow);
  EXPECT_EQ(follow->mode, 1);
  EXPECT_FALSE(follow->text);
  auto conn = core::core_db_lock(*core_);
  auto messages = repos::list_session_messages(conn.connection(), session_);
  ASSERT_TRUE(messages);
  ASSERT_FALSE(messages->empty());
  EXPECT_EQ(messages->back().id, "msg_qi_1");
  EXPECT_EQ(messages->back().source, std::optional<std::string>("steer"));
  const auto types = sink_->types();
  EXPECT_NE(std::ranges::find(types, "user_message_injected"), types.end());
  // A run that goes on settles no planning yet.
  EXPECT_EQ(std::ranges::find(types, "planning_updated"), types.end());
}

TEST_F(TurnLoopPort, AGoalContinuationIsLeftForTheMainTask) {
  server_.script(fake_llm::kChatPath, {fake_llm::chat_text_reply({"Working."})});
  auto driver = make_turn_loop_driver([](const agent_setup::LoopContext&) {
    LoopServices services;
    // The sampling step is where the run learns it has an open goal.
    services.before_request.push_back([](LoopState& state) -> boost::asio::awaitable<std::optional<SampleOutcome>> {
      state.goal_requested = true;
      state.turn_record->set_goal_idle(true);
      co_return std::nullopt;
    });
    return services;
  });
  auto ctx = context("run-port-2");
  LoopExit exit = run_sync(driver->drive(ctx));
  ASSERT_EQ(exit.kind, LoopExit::Kind::ordinary) << exit.message;
  EXPECT_FALSE(exit.finished);
  auto follow = params_->cells->idle_follow_up.get();
  ASSERT_TRUE(follow && follow->text);
  EXPECT_EQ(*follow->text, kGoalContinuation);
}

// A paused run waits at its next model request until it is resumed; a stop
// wakes it as cancelled; a run the manager does not know is not active.
TEST(PauseGate, WaitsWhilePausedAndEndsOnResumeOrStop) {
  boost::asio::io_context io;
  using Gate = std::expected<void, std::string>;
  const auto gate = [&io](const std::string& run_id, util::CancellationToken cancel) {
    return boost::asio::co_spawn(io, wait_until_run_active(run_id, std::move(cancel)), boost::asio::use_future);
  };
  auto unknown = gate("pause-gate-unknown", util::CancellationToken{});
  io.run();
  EXPECT_EQ(unknown.get(), Gate{std::unexpected(std::string("run not active: pause-gate-unknown"))});

  const auto token = orchestration::register_run_control("pause-gate-1");
  io.restart();
  auto active = gate("pause-gate-1", token);
  io.run();
  EXPECT_TRUE(active.get());

  ASSERT_EQ(orchestration::pause_registered_run("pause-gate-1"), orchestration::PauseChange::done);
  io.restart();
  auto paused = gate("pause-gate-1", token);
  io.poll();
  EXPECT_EQ(paused.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  ASSERT_EQ(orchestration::resume_registered_run("pause-gate-1"), orchestration::ResumeChange::done);
  io.run();
  EXPECT_TRUE(paused.get());

  ASSERT_EQ(orchestration::pause_registered_run("pause-gate-1"), orchestration::PauseChange::done);
  io.restart();
  auto stopped = gate("pause-gate-1", token);
  io.poll();
  EXPECT_EQ(stopped.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  orchestration::cancel_registered_run("pause-gate-1");
  io.run();
  EXPECT_EQ(stopped.get(), Gate{std::unexpected(std::string("run cancelled"))});
  orchestration::unregister_run_control("pause-gate-1");
}

TEST(LoopExitOf, EachLoopResultHasItsExit) {
  EXPECT_EQ(loop_exit_of(LoopCompleted{false}).kind, LoopExit::Kind::ordinary);
  EXPECT_TRUE(loop_exit_of(LoopCompleted{true}).finished);
  EXPECT_EQ(loop_exit_of(LoopInterrupted{}).kind, LoopExit::Kind::cancelled);
  EXPECT_EQ(loop_exit_of(LoopFailed{LoopFailure::cancelled()}).kind, LoopExit::Kind::cancelled);
  const auto plain = loop_exit_of(LoopFailed{LoopFailure::plain("boom")});
  EXPECT_EQ(plain.kind, LoopExit::Kind::failed_message);
  EXPECT_EQ(plain.message, "boom");
  const auto incomplete = loop_exit_of(LoopFailed{LoopFailure::coded("RUN_INCOMPLETE", "任务尚未结束，可继续未完成工作")});
  EXPECT_EQ(incomplete.kind, LoopExit::Kind::incomplete_coded);
  LoopFailure coded = LoopFailure::coded("AUTH_EXPIRED", "expired");
  coded.error_kind = "auth";
  coded.retryable = true;
  const auto failed = loop_exit_of(LoopFailed{coded});
  EXPECT_EQ(failed.kind, LoopExit::Kind::failed_error);
  EXPECT_EQ(failed.code, "AUTH_EXPIRED");
  EXPECT_EQ(failed.error_kind, "auth");
  EXPECT_TRUE(failed.retryable);
}

}  // namespace turn_loop_port_test
}  // namespace hadrel::app::agent_loop
