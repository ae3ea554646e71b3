#include <hadrel_lib/agent/loop/turn_driver.hpp>

#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>
#include <gtest/gtest.h>

#include <hadrel_agent_core/model/model_client.hpp>
#include <hadrel_lib/agent/loop/sample_step.hpp>
#include <hadrel_lib/agent/loop/step_operations.hpp>
#include <hadrel_lib/agent/loop/step_settlement.hpp>
#include <hadrel_llm/llm_client.hpp>
#include <hadrel_llm/upstream_error.hpp>
#include <hadrel_tools_core/steering_tools.hpp>

#include <fake_llm_scripts.hpp>

#include "../../agent_run/agent_run_fakes.hpp"
#include "loop_test_route.hpp"
#include "../../observation_recorder.hpp"

namespace fake_llm = tolvane::testing::fake_llm;

namespace hadrel::app::agent_loop {
namespace turn_loop_test {

using agent_run::agent_run_fakes::FakeTool;
using agent_run::agent_run_fakes::run_sync;
using nlohmann::json;

// Records which lifecycle points fired, in order.
class PointLog final : public LifecycleHook {
 public:
  explicit PointLog(std::shared_ptr<std::vector<std::string>> log) : log_(std::move(log)) {}
  boost::asio::awaitable<LifecycleHookResult> on_point(LifecycleContext context) override {
    log_->push_back(std::string(lifecycle_point_name(context.point)));
    co_return LifecycleDecision{};
  }

 private:
  std::shared_ptr<std::vector<std::string>> log_;
};

class TurnLoop : public agent_run::agent_run_fakes::RunStore {
 protected:
  void SetUp() override {
    RunStore::SetUp();
    state_.approval_policy = std::make_shared<agent_run::agent_run_fakes::ScriptedPolicy>();
    side_effect_ = FakeTool::make("write_file");
    state_.registry = std::make_shared<tools_core::ToolRegistry>(std::vector<tools_core::ToolHandle>{
        tools_core::make_think_tool(), tools_core::make_finish_tool(), side_effect_});
    loop_.task = &state_;
    loop_.lifecycle = *RunLifecycle::create("r1", "s1");
    for (std::uint8_t i = 0; i < 13; ++i) {
      LifecycleRegistration r;
      r.point = static_cast<LifecyclePoint>(i);
      r.hook = std::make_shared<PointLog>(points_);
      const auto id = LifecycleHookId::create("run-audit." + std::string(lifecycle_point_name(r.point)));
      ASSERT_TRUE(loop_.lifecycle->register_hook(*id, std::move(r)));
    }
    loop_.candidates = {loop_test_route::fake_chat_route(server_)};
    loop_.model_call.services.client =
        std::make_shared<agent_core::BlockingPoolModelClient>(llm::build_llm_http_client(), pool_.get_executor());
    loop_.model_call.intl_edition = true;
    loop_.system_prompt = "You are the test agent.";
  }

  void user_says(const std::string& text) {
    exec("INSERT INTO messages (id, session_id, role, content, run_id, created_at, source) VALUES ('u1', 's1', "
         "'user', '" + text + "', 'r1', 1, 'local')");
  }
  void replies(std::vector<fake_llm::FakeReply> replies) { server_.script(fake_llm::kChatPath, std::move(replies)); }
  LoopResult drive() { return run_sync(turn_driver(loop_)); }
  std::vector<json> phases() {
    std::vector<json> out;
    for (const auto& e : sink_->of<agent_runtime::RunPhaseEvent>()) out.push_back({e.phase, e.detail.value_or("")});
    return out;
  }

  fake_llm::FakeLlmServer server_;
  boost::asio::thread_pool pool_{2};
  std::shared_ptr<FakeTool> side_effect_;
  std::shared_ptr<std::vector<std::string>> points_ = std::make_shared<std::vector<std::string>>();
  LoopState loop_;
};

TEST_F(TurnLoop, ATextOnlyTurnEndsWithModelStop) {
  observation_recorder::ObservationRecorder observations;
  user_says("Write one line about the sea.");
  replies({fake_llm::chat_text_reply({"The sea ", "is wide."})});
  auto result = drive();
  ASSERT_TRUE(std::holds_alternative<LoopCompleted>(result));
  EXPECT_TRUE(std::get<LoopCompleted>(result).ended);
  EXPECT_EQ(loop_.turn_record->last_verdict(), "model_stop");
  EXPECT_EQ(text("SELECT content FROM messages WHERE role = 'assistant'"), "The sea is wide.");
  const auto finals = sink_->of<agent_runtime::MessageFinalEvent>();
  ASSERT_EQ(finals.size(), 1u);
  EXPECT_EQ(finals[0].text, "The sea is wide.");
  const auto p = phases();
  EXPECT_NE(std::find(p.begin(), p.end(), json{"confirming", ""}), p.end());
  EXPECT_EQ(p.back(), (json{"turn_complete", "model_stop"}));
  EXPECT_EQ(*points_, (std::vector<std::string>{"turn/starting", "step/admitting", "request/assembling",
                                                "request/ready", "step/completed", "turn/stopping",
                                                "turn/completed"}));
  std::vector<std::string> stops;
  for (const auto& o : observations.seen())
    if (o.kind == "turn_stop") stops.push_back(o.payload["stopCode"].get<std::string>());
  EXPECT_EQ(stops, std::vector<std::string>{"model_stop"});
  const auto request = server_.requests().at(0).json_body();
  EXPECT_EQ(request["messages"][0]["role"], "system");
  EXPECT_EQ(request["tools"].size(), 3u);
}

TEST_F(TurnLoop, AToolStepThinksThenFinishes) {
  user_says("Export the report.");
  replies({fake_llm::chat_tool_call_reply({}, "call_1", "think", {"{\"thought\":", "\"plan it\"}"}),
           fake_llm::chat_tool_call_reply({}, "call_2", "finish",
                                          {"{\"summary\":\"已导出\",", "\"residualRisk\":\"无\"}"})});
  auto result = drive();
  ASSERT_TRUE(std::holds_alternative<LoopCompleted>(result)) << std::get<LoopFailed>(result).failure.message;
  EXPECT_EQ(loop_.turn_record->last_verdict(), "optional_finish");
  EXPECT_EQ(loop_.step_counter, 2u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE role = 'assistant'"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE role = 'tool'"), 2);
  const json leave = json::parse(text("SELECT leave_json FROM agent_runs WHERE run_id = 'r1'"));
  EXPECT_EQ(leave["summary"], "已导出");
  EXPECT_TRUE(leave["residualRisk"].is_null());
  EXPECT_EQ(leave["source"], "finish");
  EXPECT_EQ(count("SELECT COUNT(*) FROM run_events WHERE event_type = 'run.leave'"), 1);
  // The second request carries the first call and its result.
  const auto second = server_.requests().at(1).json_body();
  bool saw_result = false;
  for (const auto& m : second["messages"]) saw_result = saw_result || (m["role"] == "tool" && m["tool_call_id"] == "call_1");
  EXPECT_TRUE(saw_result);
}

TEST_F(TurnLoop, AFailedAssistantStoreRunsNoTool) {
  user_says("Write the file.");
  exec("CREATE TRIGGER refuse_assistant BEFORE INSERT ON messages WHEN NEW.role = 'assistant' "
       "BEGIN SELECT RAISE(ABORT, 'store refused'); END");
  replies({fake_llm::chat_tool_call_reply({}, "call_1", "write_file", {"{\"path\":\"a.txt\"}"})});
  auto result = drive();
  ASSERT_TRUE(std::holds_alternative<LoopFailed>(result));
  const auto& failure = std::get<LoopFailed>(result).failure;
  EXPECT_TRUE(failure.message.starts_with(std::string(kPersistAssistantFailed) + "：")) << failure.message;
  EXPECT_EQ(side_effect_->executions.load(), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE role = 'tool'"), 0);
  EXPECT_EQ(points_->back(), "turn/stopping");  // no turn/completed after a failure
}

TEST_F(TurnLoop, ACancelledTurnFailsAsCancelledWithoutAModelCall) {
  user_says("Anything.");
  state_.cancel.cancel();
  auto result = drive();
  ASSERT_TRUE(std::holds_alternative<LoopFailed>(result));
  EXPECT_EQ(std::get<LoopFailed>(result).failure.kind, LoopFailure::Kind::cancelled);
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_EQ(*points_, (std::vector<std::string>{"turn/starting", "step/admitting", "step/completed",
                                                "turn/stopping"}));
}

TEST_F(TurnLoop, AProviderErrorEndsTheTurnWithItsCode) {
  user_says("Anything.");
  fake_llm::FakeReply denied;
  denied.status = 401;
  denied.content_type = "application/json";
  denied.chunks = {R"({"error":{"message":"bad key"}})"};
  replies({denied});
  auto result = drive();
  ASSERT_TRUE(std::holds_alternative<LoopFailed>(result));
  const auto& failure = std::get<LoopFailed>(result).failure;
  EXPECT_EQ(failure.kind, LoopFailure::Kind::coded);
  EXPECT_EQ(failure.error_kind, "provider_auth");
  EXPECT_EQ(failure.code, llm::llm_error_code_for_kind("provider_auth"));
  EXPECT_EQ(failure.message, "模型调用失败: 该供应商的 API Key 无效或已过期，请到模型设置中检查");
  EXPECT_NE(std::find(points_->begin(), points_->end(), "request/error"), points_->end());
}

// Test-host steps: the queue answers each step.
class QueuedTurn : public TurnLoop {
 protected:
  void queue(std::vector<SampleOutcome> outcomes) {
    loop_.test_outcomes.emplace();
    for (auto& o : outcomes) loop_.test_outcomes->push_back(std::move(o));
  }
  static SampleOutcome says(std::string text, std::optional<std::string> finish = std::nullopt) {
    StepCompletion c;
    c.text = text;
    c.raw_text = text;
    c.finish_reason = std::move(finish);
    return SampleCompletion{std::move(c)};
  }
};

TEST_F(QueuedTurn, AnEmptyReplyIsNudgedOnceThenTheAnswerStands) {
  user_says("Write one line.");
  queue({says(""), says("Done.")});
  auto result = drive();
  ASSERT_TRUE(std::holds_alternative<LoopCompleted>(result));
  EXPECT_EQ(loop_.turn_record->last_verdict(), "model_stop");
  EXPECT_EQ(loop_.counters.empty, 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE role = 'assistant'"), 1);
  ASSERT_FALSE(state_.system_notes.empty());
  EXPECT_EQ(state_.system_notes[0], "上一轮没有可见答复。请给出当前结论或继续调用工具，不要空停。");
}

TEST_F(QueuedTurn, SettlementVerdictsDecideHowTheRunEnds) {
  struct Case {
    std::vector<std::string> texts;
    std::optional<std::string> finish;
    std::string verdict;
    std::optional<std::string> code;
  };
  const std::vector<Case> cases = {
      {{"", ""}, std::nullopt, "continue_empty", "RUN_INCOMPLETE"},
      {{"half", "still half"}, "length", "continue_truncated", "RUN_INCOMPLETE"},
      {{"All done."}, std::nullopt, "model_stop", std::nullopt},
  };
  for (const auto& c : cases) {
    SetUp();
    user_says("Write one line.");
    std::vector<SampleOutcome> outcomes;
    for (const auto& t : c.texts) outcomes.push_back(says(t, c.finish));
    queue(std::move(outcomes));
    auto result = drive();
    EXPECT_EQ(loop_.turn_record->last_verdict(), c.verdict);
    if (c.code) {
      ASSERT_TRUE(std::holds_alternative<LoopFailed>(result)) << c.verdict;
      EXPECT_EQ(std::get<LoopFailed>(result).failure.code, *c.code);
    } else {
      EXPECT_TRUE(std::holds_alternative<LoopCompleted>(result)) << c.verdict;
    }
    TearDown();
  }
}

TEST_F(QueuedTurn, DriverYieldsAndTheEmptyQueue) {
  queue({SampleInterrupted{}});
  EXPECT_TRUE(std::holds_alternative<LoopInterrupted>(drive()));
  queue({SampleYielded{}});
  auto yielded = drive();
  ASSERT_TRUE(std::holds_alternative<LoopFailed>(yielded));
  EXPECT_EQ(std::get<LoopFailed>(yielded).failure.message, kUnexpectedYield);
  queue({SampleAgain{}});
  auto empty = drive();
  ASSERT_TRUE(std::holds_alternative<LoopFailed>(empty));
  EXPECT_EQ(std::get<LoopFailed>(empty).failure.message, kNoSample);
  loop_.task = nullptr;
  queue({says("hello")});
  auto hostless = drive();
  ASSERT_TRUE(std::holds_alternative<LoopFailed>(hostless));
  EXPECT_EQ(std::get<LoopFailed>(hostless).failure.message, "production host missing RegularTaskState");
}

TEST_F(QueuedTurn, AClaimedGoalIdleTurnFailsAndAnUnclaimedOneContinues) {
  loop_.goal_requested = true;
  loop_.turn_record->set_goal_idle(true);
  queue({says("Working on it.")});
  auto result = drive();
  ASSERT_TRUE(std::holds_alternative<LoopCompleted>(result));
  EXPECT_FALSE(std::get<LoopCompleted>(result).ended);
  auto slot = loop_.turn_record->take_continuation();
  ASSERT_TRUE(slot && slot->text);
  EXPECT_EQ(*slot->text, kGoalContinuation);
  EXPECT_EQ(kGoalContinuation.size(), 359u);

  loop_.turn_record->set_idle_claimed(true);
  queue({says("Working on it.")});
  auto claimed = drive();
  ASSERT_TRUE(std::holds_alternative<LoopFailed>(claimed));
  EXPECT_EQ(std::get<LoopFailed>(claimed).failure.code, kRunIncompleteCode);
}

TEST_F(QueuedTurn, RequestedKindsAndQueuedInputWithoutTheirServicesAreNotAvailable) {
  loop_.requested_kinds = {DeliveryKind::pptx};
  queue({says("Done.")});
  auto kinds = drive();
  ASSERT_TRUE(std::holds_alternative<LoopFailed>(kinds));
  EXPECT_EQ(std::get<LoopFailed>(kinds).failure.code, kNotAvailableCode);

  loop_.services.verify_requested_kind = [](LoopState&, DeliveryKind) -> std::expected<void, LoopFailure> {
    return std::unexpected(LoopFailure::plain("no pptx"));
  };
  queue({says("Done.")});
  auto unverified = drive();
  ASSERT_TRUE(std::holds_alternative<LoopFailed>(unverified));
  EXPECT_EQ(std::get<LoopFailed>(unverified).failure.code, "PPTX_DEPENDENCIES_UNAVAILABLE");

  loop_.requested_kinds.clear();
  loop_.accepts_queued_input = true;
  queue({says("Done.")});
  auto queued = drive();
  ASSERT_TRUE(std::holds_alternative<LoopFailed>(queued));
  EXPECT_EQ(std::get<LoopFailed>(queued).failure.code, kNotAvailableCode);
}

TEST_F(QueuedTurn, ASteerDrainContinuesTheRunAndLeavesFollowUpsQueued) {
  loop_.accepts_queued_input = true;
  std::vector<DrainMode> drained;
  loop_.services.drain_input = [&drained](LoopState&, DrainMode mode)
      -> boost::asio::awaitable<std::expected<DrainResult, LoopFailure>> {
    drained.push_back(mode);
    co_return DrainResult{1, false};
  };
  loop_.turn_count = 3;
  queue({says("", "length"), says("", "length")});
  auto result = drive();
  ASSERT_TRUE(std::holds_alternative<LoopCompleted>(result));
  EXPECT_FALSE(std::get<LoopCompleted>(result).ended);
  EXPECT_EQ(drained, std::vector<DrainMode>{DrainMode::steer});
  EXPECT_EQ(loop_.turn_record->take_continuation()->mode, 1);
  EXPECT_EQ(loop_.turn_count, 0u);
}

TEST(LeaveRecord, FinishTextBecomesTheRecord) {
  const json record = build_leave_record(
      "__finish__ 任务完成：已导出\n[残余风险] 无\n[系统残余风险]\n- 未联网核验\n[未验证] 未跑 e2e\r\n", 42);
  EXPECT_EQ(record["summary"], "已导出");
  EXPECT_TRUE(record["residualRisk"].is_null());
  EXPECT_EQ(record["unverified"], "未跑 e2e");
  EXPECT_EQ(record["systemResidual"], json::array({"未联网核验"}));
  EXPECT_EQ(record["schemaVersion"], 1);
  EXPECT_EQ(record["updatedAt"], 42);
}

TEST(ActUiRedaction, TypedTextNeverReachesTheStore) {
  EXPECT_EQ(redact_act_ui_arguments("not json"), R"({"actions":"<redacted>"})");
  const json redacted = json::parse(redact_act_ui_arguments(
      R"({"actions":[{"type":"type","text":"héllo"},{"keys":"ctrl+c","shortcut":"x","value":7}]})"));
  EXPECT_EQ(redacted["actions"][0], (json{{"type", "type"}, {"textChars", 5}}));
  EXPECT_EQ(redacted["actions"][1], (json{{"shortcut", "x"}, {"keyboardInputRedacted", true}}));
}

TEST(PersistFailure, AFullDiskIsStorageFull) {
  const auto full = persist_failure(db::DbError::storage_full("database or disk is full", 13), "ctx");
  EXPECT_EQ(full.code, "STORAGE_FULL");
  EXPECT_EQ(full.category, "storage_full");
  EXPECT_TRUE(full.detail->starts_with("ctx："));
  const auto other = persist_failure(db::DbError::sql("no such table", 1), "ctx");
  EXPECT_EQ(other.kind, LoopFailure::Kind::message);
  EXPECT_TRUE(other.message.starts_with("ctx："));
}

TEST(StepFacts, UserQuestionsOfficeGuidanceAndDeliveredFiles) {
  const auto user = [](std::string text) {
    repos::MessageRecord m;
    m.id = "m";
    m.role = "user";
    m.source = "local";
    m.content = std::move(text);
    return std::vector<repos::MessageRecord>{m};
  };
  for (const auto& [text, asks] : std::vector<std::pair<std::string, bool>>{
           {"继续。", true}, {"Continue!", true}, {"可以吗", true}, {"what now?", true}, {"Do it.", false}, {"", false}}) {
    EXPECT_EQ(user_turn_asks_question(user(text)), asks) << text;
  }
  for (const auto& [text, guidance] : std::vector<std::pair<std::string, bool>>{
           {"解释一下这个 report.pptx", false},
           {"解释一下并生成一个 pptx", true},
           {"生成 pptx /draft", false},
           {"write a report in excel", true}}) {
    EXPECT_EQ(office_pptx_guidance_needed(user(text)), guidance) << text;
  }
  EXPECT_EQ(count_delivered_files({"outputs/report.docx", "outputs/qa/check.docx", "outputs/spec.json",
                                   "work/notes.py", "outputs/chart.png"}),
            2u);
}

TEST_F(TurnLoop, ASampleAgainClosesTheStepAndAStaleContextKeepsTheNotes) {
  user_says("Anything.");
  state_.system_notes = {"note for the model"};
  int assemblies = 0;
  loop_.services.assemble_context = [&assemblies](LoopState& s) -> boost::asio::awaitable<ContextOutcome> {
    if (++assemblies == 1) co_return ContextStale{};
    co_return default_turn_context(s);
  };
  auto again = run_sync(poll_sample_step(loop_));
  EXPECT_TRUE(std::holds_alternative<SampleAgain>(again));
  EXPECT_EQ(*points_, (std::vector<std::string>{"step/admitting", "request/assembling", "step/completed"}));
  EXPECT_FALSE(loop_.step_open);

  replies({fake_llm::chat_text_reply({"Fine."})});
  points_->clear();
  auto done = run_sync(poll_sample_step(loop_));
  ASSERT_TRUE(std::holds_alternative<SampleCompletion>(done));
  EXPECT_TRUE(loop_.step_open);  // the driver closes it after settlement
  EXPECT_EQ(points_->back(), "request/ready");
  const std::string system = server_.requests().at(0).json_body()["messages"][0]["content"].get<std::string>();
  EXPECT_NE(system.find("note for the model"), std::string::npos);
  EXPECT_TRUE(state_.system_notes.empty());
}

TEST_F(TurnLoop, AStoredDispatchOutcomeIsReturnedWithoutDispatching) {
  loop_.stored_dispatch_outcome = DispatchFlags{false, true};
  StepCompletion step;
  step.tool_calls = {llm::LlmToolCall{"call_1", "write_file", "{}", std::nullopt}};
  auto flags = run_sync(dispatch_step(loop_, step));
  ASSERT_TRUE(flags);
  EXPECT_TRUE(flags->finished);
  EXPECT_EQ(loop_.dispatch_counter, 1u);
  EXPECT_EQ(side_effect_->executions.load(), 0);
}

TEST_F(TurnLoop, AnEmptyStepIsStoredWithoutMessageFinal) {
  StepCompletion step;
  step.tool_calls = {llm::LlmToolCall{"call_1", "act_ui", R"({"actions":[{"text":"secret"}]})", std::nullopt}};
  ASSERT_TRUE(run_sync(persist_turn_assistant_message(loop_, step)));
  EXPECT_EQ(loop_.step_counter, 1u);
  EXPECT_TRUE(sink_->of<agent_runtime::MessageFinalEvent>().empty());
  const std::string calls = text("SELECT tool_calls FROM messages WHERE role = 'assistant'");
  EXPECT_EQ(calls.find("secret"), std::string::npos);
  EXPECT_NE(calls.find("textChars"), std::string::npos);
}

TEST_F(QueuedTurn, StopHooksRunOnlyForCompleteTurnsAndContinuingRunsKeepTheirTexts) {
  std::vector<json> payloads;
  loop_.services.run_plugin_hooks = [&payloads](LoopState&, std::string_view, json payload)
      -> boost::asio::awaitable<HookLists> {
    payloads.push_back(std::move(payload));
    co_return HookLists{{"ctx"}, {"note"}, {"diag"}};
  };
  queue({says("", "length"), says("", "length")});
  drive();
  EXPECT_TRUE(payloads.empty());  // continue_truncated is incomplete

  loop_.goal_requested = true;
  loop_.turn_record->set_goal_idle(true);
  state_.run.permission_mode = "auto";
  state_.system_notes.clear();
  loop_.final_assistant_text = "Half way.";  // a real sampling step records it
  queue({says("Half way.")});
  auto result = drive();
  ASSERT_TRUE(std::holds_alternative<LoopCompleted>(result));
  ASSERT_EQ(payloads.size(), 1u);
  EXPECT_EQ(payloads[0], (json{{"hook_event_name", "Stop"},
                               {"permission_mode", "bypassPermissions"},
                               {"last_assistant_message", "Half way."}}));
  EXPECT_EQ(state_.system_notes,
            (std::vector<std::string>{"[插件Hook上下文] ctx", "[插件Hook通知] note", "[插件Hook诊断] diag"}));
}

TEST_F(QueuedTurn, DispatchFlagsDecideWhetherTheStepIsSettled) {
  StepCompletion step;
  step.tool_calls = {llm::LlmToolCall{"call_1", "finish", "{}", std::nullopt}};
  int dispatched = 0;
  loop_.services.dispatch_tools = [&dispatched](LoopState&, const std::vector<llm::LlmToolCall>&)
      -> boost::asio::awaitable<std::expected<DispatchFlags, LoopFailure>> {
    ++dispatched;
    co_return DispatchFlags{false, true};
  };
  queue({SampleCompletion{step}});
  ASSERT_TRUE(std::holds_alternative<LoopCompleted>(drive()));
  EXPECT_EQ(loop_.turn_record->last_verdict(), "optional_finish");
  EXPECT_EQ(dispatched, 1);

  loop_.services.dispatch_tools = [](LoopState&, const std::vector<llm::LlmToolCall>&)
      -> boost::asio::awaitable<std::expected<DispatchFlags, LoopFailure>> {
    co_return std::unexpected(LoopFailure::coded("TOOL_CATALOG_STALE", "stale"));
  };
  queue({SampleCompletion{step}});
  auto failed = drive();
  ASSERT_TRUE(std::holds_alternative<LoopFailed>(failed));
  EXPECT_EQ(std::get<LoopFailed>(failed).failure.code, "TOOL_CATALOG_STALE");
}

TEST_F(QueuedTurn, ADeliveryFindingFailsTheRunUnlessQueuedInputContinuesIt) {
  loop_.services.check_deliveries = [](LoopState&) -> boost::asio::awaitable<DeliveryCheck> {
    co_return std::optional<DeliveryFinding>(
        DeliveryFinding{LoopFailure::coded("FILE_DELIVERY_INCOMPLETE", "report.docx is missing")});
  };
  queue({says("Done.")});
  auto failed = drive();
  ASSERT_TRUE(std::holds_alternative<LoopFailed>(failed));
  EXPECT_EQ(std::get<LoopFailed>(failed).failure.code, "FILE_DELIVERY_INCOMPLETE");

  loop_.accepts_queued_input = true;
  loop_.services.drain_input = [](LoopState&, DrainMode mode)
      -> boost::asio::awaitable<std::expected<DrainResult, LoopFailure>> {
    co_return DrainResult{mode == DrainMode::follow_up ? 1u : 0u, false};
  };
  queue({says("Done.")});
  auto continued = drive();
  ASSERT_TRUE(std::holds_alternative<LoopCompleted>(continued));
  EXPECT_EQ(loop_.turn_record->take_continuation()->mode, 2);
}

TEST_F(QueuedTurn, PlanningSettlesAtTheEndOfARunButNeverInPlanMode) {
  int settlements = 0;
  loop_.services.settle_planning = [&settlements](LoopState&)
      -> boost::asio::awaitable<std::expected<std::optional<PlanningSettlement>, LoopFailure>> {
    ++settlements;
    PlanningSettlement settled;
    settled.decision = "direct";
    co_return std::optional<PlanningSettlement>(std::move(settled));
  };
  queue({says("Done.")});
  ASSERT_TRUE(std::holds_alternative<LoopCompleted>(drive()));
  const auto updates = sink_->of<agent_runtime::PlanningUpdatedEvent>();
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].decision, "direct");
  EXPECT_EQ(updates[0].state, types::PlanningState::settled);

  state_.run.run_mode = "plan";
  loop_.goal_requested = true;
  loop_.turn_record->set_goal_idle(true);
  queue({says("Done.")});
  auto planned = drive();
  ASSERT_TRUE(std::holds_alternative<LoopCompleted>(planned));
  EXPECT_TRUE(std::get<LoopCompleted>(planned).ended);  // no goal-idle continuation in plan mode
  EXPECT_EQ(settlements, 1);
}

TEST_F(QueuedTurn, PollingATestHostFiresNoHook) {
  queue({SampleAgain{}, says("x")});
  EXPECT_TRUE(std::holds_alternative<SampleAgain>(run_sync(poll_sample_step(loop_))));
  EXPECT_TRUE(std::holds_alternative<SampleCompletion>(run_sync(poll_sample_step(loop_))));
  auto last = run_sync(poll_sample_step(loop_));
  ASSERT_TRUE(std::holds_alternative<SampleEnded>(last));
  EXPECT_EQ(std::get<SampleEnded>(last).failure.message, kNoSample);
  EXPECT_TRUE(points_->empty());
}

}  // namespace turn_loop_test
}  // namespace hadrel::app::agent_loop
