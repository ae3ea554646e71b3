#include <hadrel_agent_core/policy/loop_arbiter.hpp>
#include <hadrel_agent_core/policy/side_call_headers.hpp>

#include <mutex>

#include <gtest/gtest.h>

#include <hadrel_agent_core/telemetry/llm_generation.hpp>
#include <hadrel_llm/gateway.hpp>
#include <hadrel_util/runtime.hpp>

namespace hadrel::agent_core {
namespace loop_arbiter_test {

using namespace std::chrono_literals;

// Answers every completion with the scripted result and keeps the requests.
class ScriptedModelClient final : public LlmModelClient {
 public:
  explicit ScriptedModelClient(ModelCallResult result) : result_(std::move(result)) {}
  boost::asio::awaitable<ModelCallResult> complete(ModelCompletionRequest request, llm::LlmEventSink) override {
    requests.push_back(std::move(request));
    co_return result_;
  }
  std::vector<ModelCompletionRequest> requests;

 private:
  ModelCallResult result_;
};

class Generations final : public LlmGenerationSink {
 public:
  void record(LlmGenerationRecord record) override {
    std::lock_guard lock(mutex);
    seen.push_back(std::move(record));
  }
  std::mutex mutex;
  std::vector<LlmGenerationRecord> seen;
};

class LoopArbiter : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime = std::move(*util::Runtime::create({1, 1, "arbiter-test"}));
    install_llm_generation_sink(generations);
  }
  void TearDown() override { install_llm_generation_sink(nullptr); }

  bool judge(ModelCallResult result, LoopSuspicion suspicion = LoopSuspicion::circuit_repeat) {
    client = std::make_shared<ScriptedModelClient>(std::move(result));
    LoopJudgeCase c;
    c.suspicion = suspicion;
    c.task_excerpt = "写一份报告";
    c.recent_calls = "write_file x3";
    c.client = client;
    c.selection.provider_id = "p1";
    c.selection.model_id = "m1";
    c.headers = {{"X-Sign", "s"}};
    c.run_id = "r1";
    c.session_id = "s1";
    auto clock = std::chrono::steady_clock::time_point{};
    c.now = [clock]() mutable {
      clock += 1250ms;
      return clock;
    };
    return runtime->block_on(judge_loop(std::move(c)));
  }
  static ModelCallResult reply(std::string text) {
    llm::LlmCompletion completion;
    completion.text = std::move(text);
    return completion;
  }

  std::unique_ptr<util::Runtime> runtime;
  std::shared_ptr<Generations> generations = std::make_shared<Generations>();
  std::shared_ptr<ScriptedModelClient> client;
};

TEST_F(LoopArbiter, ReadsTheDecisionFromTheReply) {
  EXPECT_TRUE(judge(reply("判定如下：\n```json\n{\"decision\":\"STOP\",\"reason\":\"空转\"}\n```\n以上。")));
  EXPECT_FALSE(judge(reply(R"({"decision":"continue"})")));
  ASSERT_EQ(client->requests.size(), 1u);
  const auto& request = client->requests[0];
  ASSERT_EQ(request.messages.size(), 2u);
  EXPECT_EQ(request.messages[0].role, "system");
  EXPECT_EQ(request.messages[0].content, std::string(loop_judge_prompt()));
  EXPECT_EQ(request.messages[1].content,
            loop_judge_user_message(LoopSuspicion::circuit_repeat, "写一份报告", "write_file x3"));
  EXPECT_TRUE(request.tools.empty());
  EXPECT_EQ(request.headers, (llm::HeaderList{{"X-Sign", "s"}}));

  ASSERT_EQ(generations->seen.size(), 2u);
  const auto& record = generations->seen[0];
  EXPECT_EQ(record.name, "loop_arbiter");
  EXPECT_EQ(record.metadata.dump(), R"({"suspicion":"circuit_repeat"})");
  EXPECT_EQ(record.latency_ms, 1250u);
  EXPECT_EQ(record.input.size(), 2u);
  EXPECT_TRUE(record.output);
}

TEST_F(LoopArbiter, FailsOpen) {
  llm::LlmCallError error;
  error.kind = "network";
  error.message = "网络错误";
  EXPECT_FALSE(judge(std::unexpected(error), LoopSuspicion::budget_stalled));
  ASSERT_EQ(generations->seen.size(), 1u);
  EXPECT_EQ(generations->seen[0].metadata.dump(), R"({"suspicion":"budget_stalled","failOpen":true})");
  EXPECT_FALSE(generations->seen[0].output);
  EXPECT_FALSE(judge(reply("")));
  EXPECT_EQ(generations->seen[1].metadata.dump(), R"({"suspicion":"circuit_repeat"})");
}

TEST(LoopDecision, Parsing) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {R"({"decision":"stop"})", true},
      {R"(  {"decision":"Halt"} )", true},
      {R"({"decision":"abort"})", true},
      {R"({"decision":"no"})", true},
      {R"({"decision":"yes"})", false},
      {R"({"decision":"ok"})", false},
      {R"({"decision":"go"})", false},
      {R"({"decision":"continue"})", false},
      {R"({"decision":true})", false},
      {R"({"reason":"x"})", false},
      {R"({"decision":"continue"} {"decision":"stop"})", false},  // first "{" to last "}" is no JSON
      {"} stop {", false},
      {"stop", false},
      {"", false},
  };
  for (const auto& [reply, stop] : cases) EXPECT_EQ(parse_loop_decision(reply), stop) << reply;
}

TEST(LoopDecision, PromptAndMessageTexts) {
  const std::string_view prompt = loop_judge_prompt();
  EXPECT_TRUE(prompt.starts_with("你是 Tolvane 运行时安全裁判，判断 agent 是否陷入无意义死循环。\n规则：\n"));
  EXPECT_TRUE(prompt.ends_with("{\"decision\":\"continue\"|\"stop\",\"reason\":\"<20字内>\"}\n"));
  EXPECT_EQ(std::count(prompt.begin(), prompt.end(), '\n'), 11);

  std::string excerpt_800;
  for (int i = 0; i < 800; ++i) excerpt_800 += "任";
  const std::string message = loop_judge_user_message(LoopSuspicion::post_compaction, excerpt_800, "calls");
  EXPECT_TRUE(message.starts_with("【嫌疑类型】post_compaction\n【用户任务摘录】\n" + excerpt_800 +
                                  "\n\n【最近工具调用摘要】\ncalls\n\n"));
  EXPECT_TRUE(message.ends_with("\n\n请判定 continue 或 stop。"));
  const std::string cut =
      loop_judge_user_message(LoopSuspicion::soft_doom, excerpt_800 + "务", std::string(2001, 'x'));
  EXPECT_NE(cut.find(excerpt_800 + "\u2026\n"), std::string::npos);
  EXPECT_NE(cut.find(std::string(2000, 'x') + "\u2026\n"), std::string::npos);
  EXPECT_EQ(loop_suspicion_word(LoopSuspicion::budget_stalled), "budget_stalled");
}

class SideCallHeadersTest : public ::testing::Test {
 protected:
  void SetUp() override { runtime = std::move(*util::Runtime::create({1, 1, "headers-test"})); }
  SideCallHeaders prepare(const ModelSelection& selection, const SideCallContext& context = {}) {
    return runtime->block_on(prepare_side_call_headers(selection, context));
  }
  std::unique_ptr<util::Runtime> runtime;
};

TEST_F(SideCallHeadersTest, OrdinaryProvidersGetNone) {
  ModelSelection plain;
  plain.provider_id = "openai";
  plain.provider.id = "openai";
  plain.provider.api_key = "sk-x";
  auto headers = prepare(plain);
  ASSERT_TRUE(headers);
  EXPECT_TRUE(headers->empty());
  EXPECT_TRUE(prepare_side_call_headers_sync(plain, {}).empty());
}

TEST_F(SideCallHeadersTest, SubscriptionProvidersAreRefusedByTheAsynchronousForm) {
  ModelSelection sub;
  sub.provider.id = "codex";
  sub.provider.api_key = "__SUBSCRIPTION_OAUTH__";
  sub.provider.preset_id = "codex";
  auto refused = prepare(sub);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, llm::classify_llm_error(401, "SUBSCRIPTION_PROVIDERS_DISABLED").kind);
  EXPECT_TRUE(prepare_side_call_headers_sync(sub, {}).empty());
  sub.provider.preset_id.reset();  // no preset: no refusal
  EXPECT_TRUE(prepare(sub));
}

TEST_F(SideCallHeadersTest, GatewayProviderGetsItsHeaders) {
  ModelSelection gateway;
  gateway.provider_id = std::string(llm::kVelmoraProviderId);
  gateway.provider.id = std::string(llm::kVelmoraProviderId);
  gateway.provider.base_url = llm::velmora_client_gateway_url();
  gateway.provider.api_key = "vk-key";
  gateway.provider.api_style = types::ApiStyle::responses;
  SideCallContext context;
  context.client_language = "zh";
  const auto headers = prepare_side_call_headers_sync(gateway, context);
  ASSERT_EQ(headers.size(), 4u);
  EXPECT_EQ(headers[0], (std::pair<std::string, std::string>{"x-bf-vk", "vk-key"}));
  EXPECT_EQ(headers[1].first, "Idempotency-Key");
  EXPECT_EQ(headers[1].second.size(), 21u);
  gateway.provider.api_key = " ";
  EXPECT_TRUE(prepare_side_call_headers_sync(gateway, context).empty());
}

TEST_F(SideCallHeadersTest, ContentServiceSigningIsNotAvailableInThisBuild) {
  ModelSelection content;
  content.provider_id = "brantle";
  content.provider.id = "brantle";
  auto refused = prepare(content);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, "not_available_in_build");
  EXPECT_EQ(refused.error().detail, "NOT_AVAILABLE_IN_BUILD");
  EXPECT_TRUE(prepare_side_call_headers_sync(content, {}).empty());
  SideCallContext signing;
  signing.content_service_signer = [](const ModelSelection&) -> std::expected<llm::HeaderList, std::string> {
    return llm::HeaderList{{"X-T-Sign", "sig"}};
  };
  auto signed_headers = prepare(content, signing);
  ASSERT_TRUE(signed_headers);
  EXPECT_EQ(*signed_headers, (llm::HeaderList{{"X-T-Sign", "sig"}}));
}

}  // namespace loop_arbiter_test
}  // namespace hadrel::agent_core
