#include <hadrel_agent_runtime/message_queue.hpp>
#include <hadrel_agent_runtime/run_event.hpp>
#include <hadrel_lib/agent/quick_answer/quick_answer.hpp>
#include <hadrel_lib/agent/setup/run_cells.hpp>
#include <hadrel_repos/agent_runs.hpp>
#include <hadrel_repos/messages_repo.hpp>

#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include "../agent_setup/run_setup_fixture.hpp"

namespace hadrel::app::quick_answer {
namespace {

using Kind = QuickAnswerOutcome::Kind;

TEST(AnswerStrategy, ReasonsInTheirOrder) {
  AnswerStrategyInputs quick;
  quick.local_default_mode = true;
  auto with = [&](auto change) {
    AnswerStrategyInputs in = quick;
    change(in);
    return std::string(quick_answer_reason(in));
  };
  EXPECT_EQ(with([](auto&) {}), "quick");
  EXPECT_EQ(with([](auto& in) { in.history_size = 12000; }), "quick");
  EXPECT_EQ(with([](auto& in) { in.history_size = 12001; }), "history_budget");
  EXPECT_EQ(with([](auto& in) { in.local_default_mode = false; in.attachments = true; }), "nonlocal_or_mode");
  EXPECT_EQ(with([](auto& in) { in.explicit_work = true; in.attachments = true; }), "explicit_work");
  EXPECT_EQ(with([](auto& in) { in.attachments = true; in.active_work = true; }), "attachments");
  EXPECT_EQ(with([](auto& in) { in.active_work = true; in.same_run_continuation = true; }), "active_work");
  EXPECT_EQ(with([](auto& in) { in.same_run_continuation = true; in.custom_execution = true; }), "same_run_continuation");
  EXPECT_EQ(with([](auto& in) { in.custom_execution = true; in.history_size = 99999; }), "custom_execution");
}

TEST(AnswerStrategy, SwitchesAndBudgets) {
  EXPECT_TRUE(quick_answer_env_off(std::string(" off ")));
  EXPECT_TRUE(quick_answer_env_off(std::string("0")));
  EXPECT_FALSE(quick_answer_env_off(std::string("OFF")));
  EXPECT_FALSE(quick_answer_env_off(std::nullopt));
  EXPECT_FALSE(quick_answer_env_off(std::string("\xff")));

  QuickAnswerSwitches intl;
  intl.explicit_routing_env = "1";
  EXPECT_FALSE(explicit_routing_enabled(intl, "responses", "tolvane-velmora"));
  QuickAnswerSwitches other;
  other.intl_edition = false;
  EXPECT_TRUE(explicit_routing_enabled(other, "auto", "tolvane-velmora"));
  EXPECT_FALSE(explicit_routing_enabled(other, "auto", "fake"));
  EXPECT_FALSE(explicit_routing_enabled(other, "chat", "tolvane-velmora"));
  other.explicit_routing_env = " on ";
  EXPECT_TRUE(explicit_routing_enabled(other, "responses", "fake"));
  other.explicit_routing_env = "off";
  EXPECT_FALSE(explicit_routing_enabled(other, "responses", "tolvane-velmora"));

  EXPECT_FALSE(constraint_budget_exceeded(std::string(2000, 'a'), std::string(1000, 'b'), std::string(1000, 'c')));
  EXPECT_TRUE(constraint_budget_exceeded(std::string(2000, 'a'), std::string(1000, 'b'), std::string(1001, 'c')));

  std::vector<repos::MessageRecord> page(64);
  for (auto& m : page) m.content = "ab";
  page[0].tool_calls = std::vector<repos::ToolCall>{{"c", "t", "{\"x\":1}", std::nullopt}};
  EXPECT_EQ(history_size(page), 64u * 2 + 7);
  page.emplace_back();
  EXPECT_EQ(history_size(page), UINT64_MAX);
  auto timing = answer_strategy_prepare_payload(5, 3, 6, 42, 3);
  EXPECT_EQ(timing["preferencesAndAssemblyMs"], 0);  // never below 0
  EXPECT_EQ(timing["totalMs"], 6);
  EXPECT_EQ(timing["historyChars"], 42);
  EXPECT_EQ(timing["toolCount"], 3);
  EXPECT_EQ(answer_strategy_prepare_payload(5, 3, 20, 0, 4)["preferencesAndAssemblyMs"], 12);
  EXPECT_EQ(answer_strategy_metadata("quick", 2), (nlohmann::json{{"strategy", "quick"}, {"extraClassifierCalls", 2}}));
}

TEST(LightTexts, PromptsCatalogueAndResults) {
  const auto plain = plain_system_prompt("2026-12-17");
  EXPECT_TRUE(plain.starts_with("你是Tolvane完整工作助手。当前日期：2026-12-17。按用户语言回答"));
  EXPECT_EQ(std::count(plain.begin(), plain.end(), '\n'), 7);
  EXPECT_TRUE(plain.find("\n" + std::string(kLocationSentence) + "\n") != std::string::npos);
  const auto explicit_prompt = explicit_system_prompt("2026-12-17");
  EXPECT_EQ(std::count(explicit_prompt.begin(), explicit_prompt.end(), '\n'), 6);
  EXPECT_TRUE(explicit_prompt.find("。遵守用户语言、可信约束、模型设置和原有权限。") != std::string::npos);

  PromptBlocks blocks;
  blocks.trusted_constraints = "C";
  blocks.knowledge_scope_note = "K";
  EXPECT_EQ(light_system_prompt("B", blocks), "B\n\n【可信项目约束】\nC\n\nK");

  auto names = [](const std::vector<llm::LlmToolDef>& tools) {
    std::vector<std::string> out;
    for (const auto& t : tools) out.push_back(t.name);
    return out;
  };
  EXPECT_EQ(names(light_tool_catalogue(false)), (std::vector<std::string>{"web_search", "web_fetch", "request_work"}));
  const auto with_answer = light_tool_catalogue(true);
  EXPECT_EQ(names(with_answer).back(), "request_answer");
  EXPECT_EQ(with_answer[1].parameters["required"], nlohmann::json::array({"url"}));
  EXPECT_EQ(with_answer[1].parameters["properties"]["maxChars"]["maximum"], 4000);
  EXPECT_FALSE(with_answer[0].parameters.contains("required"));
  EXPECT_EQ(with_answer[0].parameters["additionalProperties"], false);

  EXPECT_EQ(request_work_result().size(), 189u);
  EXPECT_TRUE(request_work_result().starts_with(R"({"strategy":"work","executionAuthorized":false,"instruction":")"));
  EXPECT_TRUE(request_answer_result(false).starts_with(R"({"strategy":"answer",)"));
  EXPECT_TRUE(request_answer_result(true).starts_with(R"({"strategy":"work",)"));
  EXPECT_TRUE(std::string(kToolNotExecutedText).starts_with("TOOL_NOT_EXECUTED: "));
}

TEST(QuickAnswerForwarder, HidesTheRoutingTool) {
  auto sink = std::make_shared<run_setup_fixture::KeepingSink>();
  QuickAnswerEventForwarder forwarder(sink);
  forwarder.hide_call("hidden");
  forwarder.emit(agent_runtime::ToolCallEvent{"r", "hidden", "request_answer", "{}"});
  forwarder.emit(agent_runtime::ToolCallStartedEvent{"r", "hidden", "request_answer"});
  forwarder.emit(agent_runtime::ToolResultEvent{"r", "hidden", "{}", false});
  forwarder.emit(agent_runtime::RunPhaseEvent{"r", "tool", std::string("request_answer"), std::nullopt});
  forwarder.emit_at(agent_runtime::ToolCallEvent{"r", "seen", "web_search", "{}"}, 1, 2);
  forwarder.emit(agent_runtime::ToolResultEvent{"r", "seen", "ok", false});
  EXPECT_EQ(sink->types(), (std::vector<std::string>{"tool_call", "tool_result"}));
}

// A model client that answers from a script and keeps each request.
class ScriptedModel final : public agent_core::LlmModelClient {
 public:
  explicit ScriptedModel(std::vector<agent_core::ModelCallResult> steps) : steps_(steps.begin(), steps.end()) {}
  boost::asio::awaitable<agent_core::ModelCallResult> complete(agent_core::ModelCompletionRequest request,
                                                               llm::LlmEventSink on_item) override {
    agent_core::ModelCallResult step;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
      step = steps_.front();
      if (steps_.size() > 1) steps_.pop_front();
    }
    if (step && !step->text.empty()) on_item(llm::LlmStreamEvent{llm::TextDelta{step->text}});
    co_return step;
  }
  std::vector<agent_core::ModelCompletionRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  mutable std::mutex mutex_;
  std::deque<agent_core::ModelCallResult> steps_;
  std::vector<agent_core::ModelCompletionRequest> requests_;
};

llm::LlmCompletion text(std::string t) {
  llm::LlmCompletion c;
  c.text = std::move(t);
  c.finish_reason = "stop";
  return c;
}

llm::LlmCompletion calls(std::vector<std::pair<std::string, std::string>> named) {
  llm::LlmCompletion c;
  int n = 0;
  for (auto& [name, args] : named) {
    llm::LlmToolCall call;
    call.id = "call-" + std::to_string(++n);
    call.name = name;
    call.arguments = args;
    c.tool_calls.push_back(std::move(call));
  }
  c.finish_reason = "tool_calls";
  return c;
}

llm::LlmCallError model_error(std::string kind) {
  llm::LlmCallError e;
  e.kind = std::move(kind);
  e.message = "model failed";
  return e;
}

class CountingTools final : public LightToolPort {
 public:
  std::vector<std::pair<std::string, nlohmann::json>> seen;
  boost::asio::awaitable<LightToolResult> execute(std::string name, nlohmann::json arguments,
                                                  util::CancellationToken) override {
    seen.emplace_back(name, arguments);
    co_return LightToolResult{"result of " + name, false};
  }
};

class QuickAnswerRunTest : public run_setup_fixture::RunSetupStore {
 protected:
  void SetUp() override {
    RunSetupStore::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(repos::insert_agent_run(conn(), repos::NewAgentRun{.run_id = "qa-1", .session_id = session_, .mode = "execute"},
                                        "{}", 1));
    repos::MessageRecord input;
    input.id = "in-1";
    input.session_id = session_;
    input.role = "user";
    input.content = "什么是光合作用？";
    input.created_at = 1;
    ASSERT_TRUE(repos::insert_message_row(conn(), input));
  }

  QuickAnswerOutcome answer(std::shared_ptr<ScriptedModel> model, std::shared_ptr<agent_run::RunParams> run = nullptr,
                            std::shared_ptr<LightToolPort> tools = nullptr, bool intl = false) {
    if (!run) run = run_;
    auto services = std::make_shared<QuickAnswerServices>();
    services->switches = QuickAnswerSwitches{};
    services->switches.intl_edition = intl;
    services->model_client = std::move(model);
    services->tools = std::move(tools);
    services->today = [] { return std::string("2026-12-17"); };
    QuickAnswerRequest request{run, agent_core::ModelSelection{}, std::nullopt, std::nullopt};
    request.selection.provider_id = "fake";
    request.selection.model_id = "fake-model";
    return runtime_->block_on(run_quick_answer(std::move(request), std::move(services)));
  }

  std::vector<nlohmann::json> verdicts() {
    auto rows = conn().query_rows("SELECT payload_json FROM run_events WHERE run_id = 'qa-1' AND event_type = 'gate.verdict' "
                                  "ORDER BY journal_id");
    std::vector<nlohmann::json> out;
    if (rows) {
      for (const auto& row : *rows) out.push_back(nlohmann::json::parse(row.get_string(0).value_or("{}")));
    }
    return out;
  }

  std::shared_ptr<agent_run::RunParams> run_;

  std::shared_ptr<agent_run::RunParams> make_run() {
    auto p = params("qa-1");
    p->input_message_id = "in-1";
    return p;
  }
};

TEST_F(QuickAnswerRunTest, TheInternationalEditionNeverTakesTheBranch) {
  run_ = make_run();
  auto model = std::make_shared<ScriptedModel>(std::vector<agent_core::ModelCallResult>{text("不会用到")});
  EXPECT_EQ(answer(model, nullptr, nullptr, /*intl=*/true).kind, Kind::continue_full);
  EXPECT_TRUE(model->requests().empty());
  EXPECT_TRUE(verdicts().empty());
  EXPECT_FALSE(run_->cells->quick_answer.get().attempted);
}

TEST_F(QuickAnswerRunTest, ALightAnswerFinishesTheRun) {
  run_ = make_run();
  auto model = std::make_shared<ScriptedModel>(std::vector<agent_core::ModelCallResult>{text("光合作用是植物把光能转成化学能的过程。")});
  EXPECT_EQ(answer(model).kind, Kind::finished);
  auto requests = model->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].messages[0].content->starts_with("你是Tolvane完整工作助手。当前日期：2026-12-17"));
  EXPECT_EQ(requests[0].messages.back().content, "什么是光合作用？");
  EXPECT_EQ(requests[0].tools.size(), 3u);
  auto v = verdicts();
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0]["gate"], "answer_strategy");
  EXPECT_EQ(v[0]["reason"], "bounded_text_context");
  EXPECT_EQ(v[0]["metadata"], (nlohmann::json{{"strategy", "quick"}, {"extraClassifierCalls", 0}}));
  EXPECT_TRUE(run_->cells->quick_answer.get().attempted);
  EXPECT_EQ(sink_->phases(), std::vector<std::string>{"confirming"});
  EXPECT_EQ(sink_->of_type("session_stats").size(), 1u);
  auto messages = repos::list_session_messages(conn(), session_);
  ASSERT_TRUE(messages);
  EXPECT_EQ(messages->back().role, "assistant");

  // A later pass of the same run goes straight to the full loop, without a verdict.
  EXPECT_EQ(answer(model).kind, Kind::continue_full);
  EXPECT_EQ(verdicts().size(), 1u);
}

TEST_F(QuickAnswerRunTest, RequestWorkHandsTheRunToTheFullLoop) {
  run_ = make_run();
  auto tools = std::make_shared<CountingTools>();
  auto model = std::make_shared<ScriptedModel>(std::vector<agent_core::ModelCallResult>{
      calls({{"web_search", R"({"query":"x"})"}, {"request_work", R"({"reason":"execution"})"}})});
  EXPECT_EQ(answer(model, nullptr, tools).kind, Kind::continue_full);
  EXPECT_TRUE(tools->seen.empty());  // a batch with request_work runs nothing
  auto results = sink_->of_type("tool_result");
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].json["result"], std::string(kToolNotExecutedText));
  EXPECT_EQ(results[1].json["result"], request_work_result());
  auto v = verdicts();
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[1]["reason"], "model_or_capability_request");
  EXPECT_EQ(v[1]["metadata"]["strategy"], "work");
}

TEST_F(QuickAnswerRunTest, AtMostFourLightToolCalls) {
  run_ = make_run();
  auto tools = std::make_shared<CountingTools>();
  auto model = std::make_shared<ScriptedModel>(std::vector<agent_core::ModelCallResult>{
      calls({{"web_fetch", R"({"url":"https://a"})"}, {"web_fetch", R"({"url":"https://b","maxChars":500})"}}),
      calls({{"web_search", R"({"query":"c"})"}, {"web_search", R"({"query":"d"})"}}),
      calls({{"web_search", R"({"query":"e"})"}})});
  EXPECT_EQ(answer(model, nullptr, tools).kind, Kind::continue_full);
  ASSERT_EQ(tools->seen.size(), 4u);
  EXPECT_EQ(tools->seen[0].second["maxChars"], 3000);
  EXPECT_EQ(tools->seen[1].second["maxChars"], 500);
  EXPECT_EQ(sink_->of_type("tool_result").back().json["result"], std::string(kToolNotExecutedText));
  EXPECT_EQ(run_->cells->quick_answer.get().tool_calls, 5u);
}

TEST_F(QuickAnswerRunTest, LightToolsWithoutAServiceAreNotAvailable) {
  run_ = make_run();
  auto model = std::make_shared<ScriptedModel>(std::vector<agent_core::ModelCallResult>{
      calls({{"web_search", R"({"query":"x"})"}}), text("没查到，但一般来说……")});
  EXPECT_EQ(answer(model).kind, Kind::finished);
  auto results = sink_->of_type("tool_result");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(results[0].json["result"].get<std::string>().starts_with("NOT_AVAILABLE_IN_BUILD"));
  EXPECT_EQ(results[0].json["isError"], true);
}

TEST_F(QuickAnswerRunTest, RecoverableModelErrorsGoToTheFullLoop) {
  run_ = make_run();
  auto overflow = std::make_shared<ScriptedModel>(
      std::vector<agent_core::ModelCallResult>{std::unexpected(model_error("context_overflow"))});
  EXPECT_EQ(answer(overflow).kind, Kind::continue_full);
  EXPECT_EQ(verdicts().back()["reason"], "existing_recovery_owner");

  run_ = make_run();
  auto down = std::make_shared<ScriptedModel>(std::vector<agent_core::ModelCallResult>{std::unexpected(model_error("network"))});
  auto failed = answer(down);
  EXPECT_EQ(failed.kind, Kind::failed);
  EXPECT_EQ(failed.message, "model failed");
}

TEST_F(QuickAnswerRunTest, WorkDecisionsAreRecorded) {
  run_ = make_run();
  run_->source = types::RunSource::scheduler;
  auto model = std::make_shared<ScriptedModel>(std::vector<agent_core::ModelCallResult>{text("x")});
  EXPECT_EQ(answer(model).kind, Kind::continue_full);
  EXPECT_TRUE(model->requests().empty());
  auto v = verdicts();
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0]["reason"], "nonlocal_or_mode");
  EXPECT_EQ(v[0]["metadata"]["strategy"], "work");
  EXPECT_FALSE(run_->cells->quick_answer.get().attempted);
}

TEST_F(QuickAnswerRunTest, ExplicitRoutingHidesTheDecisionAndAnswersUnderThePlainPrompt) {
  run_ = make_run();
  auto model = std::make_shared<ScriptedModel>(std::vector<agent_core::ModelCallResult>{
      calls({{"request_answer", R"({"basis":"concept_explanation"})"}}), text("光合作用……")});
  auto services = std::make_shared<QuickAnswerServices>();
  services->switches = QuickAnswerSwitches{};
  services->switches.intl_edition = false;
  services->switches.explicit_routing_env = "1";
  services->model_client = model;
  services->today = [] { return std::string("2026-12-17"); };
  QuickAnswerRequest request{run_, agent_core::ModelSelection{}, std::nullopt, std::nullopt};
  request.selection.provider_id = "fake";
  auto ended = runtime_->block_on(run_quick_answer(std::move(request), services));
  EXPECT_EQ(ended.kind, Kind::finished);
  auto requests = model->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].tools.size(), 4u);
  EXPECT_EQ((*requests[0].options)["tool_choice"], "required");
  EXPECT_TRUE(requests[0].messages[0].content->find("。遵守用户语言") != std::string::npos);
  EXPECT_EQ(requests[1].tools.size(), 3u);
  EXPECT_FALSE(requests[1].options);
  EXPECT_TRUE(requests[1].messages[0].content->find("。按用户语言回答") != std::string::npos);
  EXPECT_TRUE(sink_->of_type("tool_call").empty());
  EXPECT_TRUE(sink_->of_type("tool_result").empty());
  EXPECT_EQ(run_->cells->quick_answer.get().extra_classifier_calls, 1u);
}

}  // namespace
}  // namespace hadrel::app::quick_answer

namespace hadrel::app::quick_answer {
namespace {

TEST_F(QuickAnswerRunTest, SteeringInputHandsTheRunToTheFullLoop) {
  run_ = make_run();
  exec("INSERT INTO run_input_queue (id, session_id, run_id, mode, text, created_at) VALUES ('q1', '" + session_ +
       "', 'qa-1', 'steer', '换个说法', 1)");
  auto model = std::make_shared<ScriptedModel>(std::vector<agent_core::ModelCallResult>{text("x")});
  EXPECT_EQ(answer(model).kind, Kind::continue_full);
  EXPECT_TRUE(model->requests().empty());
  EXPECT_EQ(verdicts().back()["reason"], "model_or_capability_request");
}

}  // namespace
}  // namespace hadrel::app::quick_answer
