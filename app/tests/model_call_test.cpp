#include <hadrel_lib/agent/run/model_call.hpp>

#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <hadrel_agent_core/model/model_client.hpp>
#include <hadrel_llm/llm_client.hpp>
#include <hadrel_util/runtime.hpp>

#include <fake_llm_scripts.hpp>

#include "observation_recorder.hpp"
#include "run_event_recorder.hpp"

namespace fake_llm = tolvane::testing::fake_llm;

namespace hadrel::app::agent_run {
namespace model_call_test {

using nlohmann::json;
using namespace std::chrono_literals;

// Answers each completion with the next scripted result (the last repeats) and keeps the requests.
class ScriptedModelClient final : public agent_core::LlmModelClient {
 public:
  explicit ScriptedModelClient(std::vector<agent_core::ModelCallResult> results) : results_(std::move(results)) {}
  boost::asio::awaitable<agent_core::ModelCallResult> complete(agent_core::ModelCompletionRequest request,
                                                               llm::LlmEventSink) override {
    std::lock_guard lock(mutex_);
    requests.push_back(std::move(request));
    co_return results_[std::min(requests.size() - 1, results_.size() - 1)];
  }
  std::vector<agent_core::ModelCompletionRequest> requests;

 private:
  std::mutex mutex_;
  std::vector<agent_core::ModelCallResult> results_;
};

llm::LlmCallError error_of(std::string kind, bool retryable) {
  llm::LlmCallError e;
  e.kind = std::move(kind);
  e.message = "failure of kind " + e.kind;
  e.retryable = retryable;
  return e;
}

class ModelCall : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime = std::move(*util::Runtime::create({2, 2, "model-call-test"}));
    context.run_id = "run-1";
    context.session_id = "session-1";
    context.sink = sink;
    context.budget = std::make_shared<RecoveryBudget>();
    context.system_notes = &notes;
    context.intl_edition = true;
    context.services.client = std::make_shared<agent_core::BlockingPoolModelClient>(llm::build_llm_http_client(),
                                                                                     runtime->blocking_executor());
    context.services.alternative_route_model = alternative_route_model;
    context.timing.now = [this] { return clock.now(); };
    context.timing.subsec_nanos = [] { return 0u; };
    context.timing.sleep = [this](std::chrono::milliseconds delay,
                                  util::CancellationToken) -> boost::asio::awaitable<void> {
      sleeps.push_back(delay.count());
      co_return;
    };
    request.messages = {llm::llm_message_new("user", "hello")};
  }

  agent_core::ModelSelection route(const std::string& provider_id, const std::string& name,
                                   const std::string& base_path, const std::string& model) {
    agent_core::ModelSelection s;
    s.provider_id = provider_id;
    s.provider_name = name;
    s.model_id = model;
    s.provider.id = provider_id;
    s.provider.name = name;
    s.provider.base_url = server.url(base_path);
    s.provider.api_key = "sk-test-key";
    s.provider.model = model;
    s.provider.api_style = types::ApiStyle::chat;
    return s;
  }

  agent_core::ModelCallResult call(std::vector<agent_core::ModelSelection>& candidates) {
    return runtime->block_on(stream_with_failover(context, request, candidates));
  }

  std::vector<std::string> requested_models(const std::string& path) {
    std::vector<std::string> models;
    for (const auto& r : server.requests())
      if (r.path == path) models.push_back(r.json_body().value("model", ""));
    return models;
  }

  fake_llm::FakeLlmServer server;
  std::unique_ptr<util::Runtime> runtime;
  std::shared_ptr<run_event_recorder::RecordingRunEventSink> sink =
      std::make_shared<run_event_recorder::RecordingRunEventSink>();
  run_event_recorder::ManualClock clock;
  std::vector<std::string> notes;
  std::vector<std::int64_t> sleeps;
  observation_recorder::ObservationRecorder observations;
  observation_recorder::GenerationRecorder generations;
  ModelCallContext context;
  ModelCallRequest request;
};

TEST_F(ModelCall, StreamsTextThenWithdrawsItForARealToolCall) {
  server.script("/p1/v1/chat/completions",
                {fake_llm::chat_tool_call_reply({"I will read ", "the file first."}, "call_1", "read_file",
                                                {"{\"pa", "th\": \"a", ".txt\"}"})});
  std::vector<agent_core::ModelSelection> candidates = {route("p1", "Alpha", "/p1/v1", "m1")};
  auto result = call(candidates);
  ASSERT_TRUE(result) << result.error().message;
  ASSERT_EQ(result->tool_calls.size(), 1u);
  EXPECT_EQ(result->tool_calls[0].name, "read_file");
  EXPECT_EQ(result->tool_calls[0].arguments, R"({"path": "a.txt"})");

  const auto types = sink->types();
  ASSERT_GE(types.size(), 4u);
  EXPECT_EQ(types.front(), "run_phase");
  EXPECT_EQ(sink->json().front()["phase"], "waiting_model");
  EXPECT_FALSE(sink->of_type("message_delta").empty());
  ASSERT_EQ(sink->of_type("message_reset").size(), 1u);
  EXPECT_EQ(sink->of_type("message_reset")[0]["reason"], "tool_companion");
  ASSERT_EQ(sink->of_type("tool_call_started").size(), 1u);
  EXPECT_EQ(sink->of_type("tool_call_started")[0]["callId"], "call_1");
  EXPECT_EQ(sink->of_type("run_phase")[1]["phase"], "verifying");
  EXPECT_TRUE(context.budget->failed_attempt_ms == 0 && context.budget->consecutive_failed_attempts == 0);
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(ModelCall, StreamedDeltasAddUpToTheFinalAnswer) {
  server.script("/p1/v1/chat/completions", {fake_llm::chat_text_reply({"Hel", "lo", ", wor", "ld!"})});
  std::vector<agent_core::ModelSelection> candidates = {route("p1", "Alpha", "/p1/v1", "m1")};
  auto result = call(candidates);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->text, "Hello, world!");
  std::string shown;
  for (const auto& delta : sink->of_type("message_delta")) shown += delta["delta"].get<std::string>();
  EXPECT_EQ(shown, "Hello, world!");
  EXPECT_TRUE(sink->of_type("message_reset").empty());
}

TEST_F(ModelCall, ARetryableFailureIsTriedThreeTimes) {
  server.script("/p1/v1/chat/completions", {fake_llm::http_error_reply(503, "upstream busy")});
  std::vector<agent_core::ModelSelection> candidates = {route("p1", "Alpha", "/p1/v1", "m1")};
  auto result = call(candidates);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, "overload");
  ASSERT_EQ(server.requests().size(), 3u);
  // Every attempt sends the candidate's whole request again.
  EXPECT_EQ(server.requests()[1].body, server.requests()[0].body);
  EXPECT_EQ(server.requests()[2].body, server.requests()[0].body);

  EXPECT_EQ(sink->of_type("attempt_reset").size(), 2u);
  const auto retrying = sink->of_type("retrying");
  ASSERT_EQ(retrying.size(), 2u);
  EXPECT_EQ(retrying[0], (json{{"type", "retrying"},
                               {"runId", "run-1"},
                               {"attempt", 1},
                               {"maxAttempts", 3},
                               {"reason", result.error().message},
                               {"provider", "Alpha"}}));
  EXPECT_EQ(retrying[1]["attempt"], 2);
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0], "[系统] " + result.error().message + " 正在重试（1/3）…");
  EXPECT_EQ(notes[1], "[系统] " + result.error().message + " 正在重试（2/3）…");
  EXPECT_EQ(sleeps.size(), 2u);  // the retry-after hint of an overload (2000 ms), doubled the second time
  EXPECT_GE(sleeps[0], 2000);
  EXPECT_LE(sleeps[0], 2500);
  EXPECT_GE(sleeps[1], 4000);
  EXPECT_LE(sleeps[1], 5000);

  const auto reports = generations.seen();
  ASSERT_EQ(reports.size(), 3u);
  const auto& first = reports[0].metadata;
  EXPECT_EQ(reports[0].name, "main_retry");
  EXPECT_EQ(first["phase"], "stream_attempt");
  EXPECT_EQ(first["attempt"], 1);
  EXPECT_EQ(first["errorCode"], "PROVIDER_HTTP_5XX");
  EXPECT_EQ(first["willRetry"], true);
  EXPECT_EQ(first["httpAttempts"].size(), 1u);
  EXPECT_EQ(first["recoveryPolicy"], "bounded_model_failover_v1");
  EXPECT_EQ(first["attemptGroup"].get<std::string>().size(), 21u);
  std::vector<std::string> keys;
  for (const auto& [key, value] : first.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "phase", "httpAttempts", "partialOutputPublished", "attempt", "maxAttempts", "errorKind",
                      "errorCode", "retryable", "willRetry", "backoffMs", "detail", "providerName", "providerIndex",
                      "requestMessageCount", "contextBudget", "attemptSequence", "attemptGroup", "initialModel",
                      "modelSwitchCount", "recoveryAvailable", "recoveryBudgetExhausted", "consecutiveFailedAttempts",
                      "failedAttemptMs", "recoveryPolicy"}));
  EXPECT_EQ(reports[2].metadata["willRetry"], false);
  EXPECT_EQ(reports[2].metadata["attemptSequence"], 3);

  const auto seen = observations.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].code, "exhausted");
  EXPECT_EQ(seen[0].payload["attemptCount"], 3);
  EXPECT_EQ(seen[0].payload["terminal"], true);
}

TEST_F(ModelCall, ProviderAuthFailuresAreNotRetried) {
  server.script("/p1/v1/chat/completions", {fake_llm::http_error_reply(401, "invalid api key")});
  std::vector<agent_core::ModelSelection> candidates = {route("p1", "Alpha", "/p1/v1", "m1"),
                                                        route("p2", "Beta", "/p2/v1", "m2")};
  auto result = call(candidates);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, "provider_auth");
  EXPECT_EQ(server.requests().size(), 1u);  // not retried, and not retryable: no failover either
  EXPECT_TRUE(sink->of_type("retrying").empty());
}

TEST_F(ModelCall, FailsOverToTheNextCandidateAndKeepsIt) {
  context.intl_edition = false;
  server.script("/p1/v1/chat/completions", {fake_llm::http_error_reply(503, "busy")});
  server.script("/p2/v1/chat/completions", {fake_llm::chat_text_reply({"recovered answer"})});
  auto first = route("p1", "Alpha", "/p1/v1", "m1");
  auto second = route("p2", "Beta", "/p2/v1", "m2");
  second.models = {"m2", "m3"};
  std::vector<agent_core::ModelSelection> candidates = {first, second};
  request.extras = json{{"thinking", {{"type", "enabled"}}}, {"temperature", 0.3}};
  auto result = call(candidates);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->text, "recovered answer");
  EXPECT_EQ(requested_models("/p1/v1/chat/completions").size(), 3u);
  EXPECT_EQ(requested_models("/p2/v1/chat/completions"), (std::vector<std::string>{"m2"}));

  const auto seen = observations.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].code, "switching");
  EXPECT_EQ(seen[0].payload["automatic"], false);
  EXPECT_EQ(seen[0].payload["fromModel"], "m1");
  EXPECT_EQ(seen[0].payload["toModel"], "m2");
  EXPECT_EQ(seen[0].payload["terminal"], false);
  EXPECT_EQ(seen[1].code, "recovered");
  EXPECT_EQ(seen[1].payload["modelSwitchCount"], 1);

  ASSERT_EQ(sink->of_type("provider_switch").size(), 1u);
  EXPECT_EQ(sink->of_type("provider_switch")[0]["reason"], "模型响应暂时异常，正在自动恢复");
  EXPECT_EQ(notes.back(),
            "[系统] 主供应商「Alpha（m1）」多次失败：模型响应暂时异常，正在自动恢复 已切换到备用供应商「Beta（m2）」重试。");
  ASSERT_EQ(candidates.size(), 1u);
  EXPECT_EQ(candidates[0].provider_id, "p2");
}

TEST_F(ModelCall, AfterASwitchTheExtrasCarryTheReasoningEffort) {
  context.intl_edition = false;
  context.thinking.per_model = {{"m2", true}};
  auto scripted = std::make_shared<ScriptedModelClient>(std::vector<agent_core::ModelCallResult>{
      std::unexpected(error_of("overload", true)), std::unexpected(error_of("overload", true)),
      std::unexpected(error_of("overload", true)), llm::LlmCompletion{}});
  context.services.client = scripted;
  request.extras = json{{"thinking", {{"type", "enabled"}}}, {"temperature", 0.3}};
  std::vector<agent_core::ModelSelection> candidates = {route("p1", "Alpha", "/p1/v1", "m1"),
                                                        route("p2", "Beta", "/p2/v1", "m2")};
  ASSERT_TRUE(call(candidates));
  ASSERT_EQ(scripted->requests.size(), 4u);
  EXPECT_EQ(scripted->requests[0].options, request.extras);
  EXPECT_EQ(scripted->requests[3].options, (json{{"temperature", 0.3}, {"reasoning", {{"effort", "medium"}}}}));
  EXPECT_EQ(scripted->requests[3].selection.model_id, "m2");
}

// Every attempt reads the call's message and tool lists without a copy; only a
// route whose images get trimmed works on a list of its own.
TEST_F(ModelCall, AttemptsShareTheRequestListsUnlessImagesAreTrimmed) {
  auto scripted = std::make_shared<ScriptedModelClient>(
      std::vector<agent_core::ModelCallResult>{std::unexpected(error_of("overload", true)), llm::LlmCompletion{}});
  context.services.client = scripted;
  context.services.limit_request_images = [](const agent_core::ModelSelection&,
                                             std::vector<llm::LlmMessage>& messages) { messages.pop_back(); };
  request.messages = {llm::llm_message_new("user", "one"), llm::llm_message_new("user", "two")};
  llm::LlmToolDef tool;
  tool.name = "read";
  request.tools = {tool};
  std::vector<agent_core::ModelSelection> plain = {route("p1", "Alpha", "/p1/v1", "m1")};
  ASSERT_TRUE(call(plain));
  ASSERT_EQ(scripted->requests.size(), 2u);
  for (const auto& sent : scripted->requests) {
    EXPECT_EQ(sent.messages.get().data(), request.messages.get().data());
    EXPECT_EQ(sent.tools.get().data(), request.tools.get().data());
  }

  auto trimmed = std::make_shared<ScriptedModelClient>(std::vector<agent_core::ModelCallResult>{llm::LlmCompletion{}});
  context.services.client = trimmed;
  std::vector<agent_core::ModelSelection> gateway = {route("tolvane-velmora", "Gateway", "/g/v1", "g1")};
  context.windows.current_provider_id = "tolvane-velmora";
  context.windows.current_model_id = "g1";
  ASSERT_TRUE(call(gateway));
  ASSERT_EQ(trimmed->requests.size(), 1u);
  EXPECT_EQ(trimmed->requests[0].messages, std::vector<llm::LlmMessage>{llm::llm_message_new("user", "one")});
  EXPECT_EQ(request.messages.size(), 2u);  // the caller's list is untouched
  EXPECT_EQ(trimmed->requests[0].tools.get().data(), request.tools.get().data());
}

TEST_F(ModelCall, FailsOverToAnotherModelOfTheSameProvider) {
  server.script("/p1/v1/chat/completions",
                {fake_llm::http_error_reply(503, "busy"), fake_llm::http_error_reply(503, "busy"),
                 fake_llm::http_error_reply(503, "busy"), fake_llm::chat_text_reply({"from m2"})});
  auto only = route("p1", "Alpha", "/p1/v1", "m1");
  only.models = {"m1", "text-embedding-3-small", "m2"};
  std::vector<agent_core::ModelSelection> candidates = {only};
  auto result = call(candidates);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(requested_models("/p1/v1/chat/completions"), (std::vector<std::string>{"m1", "m1", "m1", "m2"}));
  const auto seen = observations.seen();
  ASSERT_EQ(seen.size(), 1u);  // this edition records no "recovered"
  EXPECT_EQ(seen[0].payload["automatic"], true);
  EXPECT_EQ(sink->of_type("provider_switch")[0]["reason"], "模型响应暂时异常，正在自动恢复");
  EXPECT_EQ(notes.back(), "[系统] 模型「m1」多次失败：模型响应暂时异常，正在自动恢复 已切换到「m2」重试。");
  EXPECT_EQ(candidates.size(), 1u);  // the run's list is kept as it was
}

TEST_F(ModelCall, TheRecoveryBudgetStopsRetriesAcrossCalls) {
  context.intl_edition = false;
  server.script("/p1/v1/chat/completions", {fake_llm::http_error_reply(503, "busy")});
  std::vector<agent_core::ModelSelection> candidates = {route("p1", "Alpha", "/p1/v1", "m1")};
  clock.advance(0ms);
  EXPECT_FALSE(call(candidates));
  EXPECT_FALSE(call(candidates));
  EXPECT_EQ(context.budget->consecutive_failed_attempts, 6u);
  EXPECT_FALSE(call(candidates));  // the second attempt is the eighth charged failure
  EXPECT_EQ(server.requests().size(), 8u);
  EXPECT_TRUE(context.budget->exhausted());
  const auto seen = observations.seen();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().code, "budget_exhausted");
  EXPECT_EQ(seen.back().payload["maxConsecutiveFailedAttempts"], 8);
  EXPECT_EQ(seen.back().payload["consecutiveFailedAttempts"], 8);

  // A success resets the budget.
  server.script("/p1/v1/chat/completions", {fake_llm::chat_text_reply({"ok"})});
  EXPECT_TRUE(call(candidates));
  EXPECT_FALSE(context.budget->exhausted());
  EXPECT_EQ(context.budget->consecutive_failed_attempts, 0u);
}

TEST_F(ModelCall, TheInternationalEditionNeverExhaustsTheBudget) {
  server.script("/p1/v1/chat/completions", {fake_llm::http_error_reply(503, "busy")});
  std::vector<agent_core::ModelSelection> candidates = {route("p1", "Alpha", "/p1/v1", "m1")};
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(call(candidates));
  EXPECT_EQ(server.requests().size(), 9u);
  EXPECT_EQ(context.budget->consecutive_failed_attempts, 0u);
}

TEST_F(ModelCall, ATruncatedStreamIsNeverTheAnswer) {
  server.script("/p1/v1/chat/completions", {fake_llm::chat_truncated_reply({"Partial answer that stops"})});
  std::vector<agent_core::ModelSelection> candidates = {route("p1", "Alpha", "/p1/v1", "m1")};
  auto result = call(candidates);
  ASSERT_FALSE(result);
  EXPECT_EQ(server.requests().size(), 3u);
  EXPECT_FALSE(sink->of_type("message_delta").empty());
  EXPECT_EQ(sink->of_type("attempt_reset").size(), 2u);  // each retry voids what was shown
  EXPECT_EQ(generations.seen()[0].metadata["partialOutputPublished"], true);
}

TEST_F(ModelCall, CancellationStopsTheTransfer) {
  server.script("/p1/v1/chat/completions", {fake_llm::chat_stalled_reply({"first words of the answer"})});
  // The run is cancelled as soon as the first text reaches the shell.
  struct CancellingSink final : agent_runtime::RunEventSink {
    std::shared_ptr<agent_runtime::RunEventSink> next;
    util::CancellationToken token;
    void emit(agent_runtime::RunEvent event) override {
      if (event.kind() == repos::RunEventKind::message_delta) token.cancel();
      next->emit(std::move(event));
    }
    void emit_at(agent_runtime::RunEvent event, std::uint64_t, std::uint64_t) override { emit(std::move(event)); }
    void emit_journaled(const agent_runtime::JournaledRunEvent&) override {}
  };
  auto cancelling = std::make_shared<CancellingSink>();
  cancelling->next = sink;
  cancelling->token = context.cancel;
  context.sink = cancelling;
  std::vector<agent_core::ModelSelection> candidates = {route("p1", "Alpha", "/p1/v1", "m1")};
  auto result = call(candidates);
  ASSERT_FALSE(result);
  // Aborted, not cut off: the stalled stream would otherwise only end after its ten-second stall.
  const auto aborted = agent_core::classified_call_error(std::nullopt, "aborted");
  EXPECT_EQ(result.error().kind, aborted.kind);
  EXPECT_EQ(result.error().message, aborted.message);
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_TRUE(sink->of_type("retrying").empty());
  EXPECT_TRUE(generations.seen().empty());
}

TEST_F(ModelCall, ChecksThatSendNoRequest) {
  std::vector<agent_core::ModelSelection> blank = {route("p1", "Alpha", "/p1/v1", "  ")};
  auto no_model = call(blank);
  ASSERT_FALSE(no_model);
  EXPECT_EQ(no_model.error().kind, "not_found");

  // A gateway recovery target whose window is unknown.
  std::vector<agent_core::ModelSelection> gateway = {route("tolvane-velmora", "Velmora", "/gw/v1", "g-1")};
  context.windows.current_provider_id = "p1";
  context.windows.current_model_id = "m1";
  auto no_window = call(gateway);
  ASSERT_FALSE(no_window);
  EXPECT_NE(no_window.error().detail.value_or(no_window.error().message).find("恢复目标模型的上下文窗口不可用"),
            std::string::npos);

  // The pre-flight: estimate plus reserved output over the window.
  context.windows.current_provider_id = "p1";
  context.windows.current_model_id = "m1";
  context.windows.configured_window = 1000;
  request.messages = {llm::llm_message_new("user", std::string(3000, 'x'))};
  request.extras = json{{"max_tokens", 500}};
  std::vector<agent_core::ModelSelection> over = {route("p1", "Alpha", "/p1/v1", "m1")};
  auto overflow = call(over);
  ASSERT_FALSE(overflow);
  EXPECT_EQ(overflow.error().kind, "context_overflow");
  EXPECT_NE(overflow.error().detail.value_or("").find("reserved output 500, model window 1000; no request sent"),
            std::string::npos);

  // A subscription provider's headers are refused.
  auto subscription = route("codex", "Codex", "/p1/v1", "m1");
  subscription.provider.api_key = "__SUBSCRIPTION_OAUTH__";
  subscription.provider.preset_id = "codex";
  std::vector<agent_core::ModelSelection> refused = {subscription};
  request.messages = {llm::llm_message_new("user", "hi")};
  auto headers = call(refused);
  ASSERT_FALSE(headers);

  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(generations.seen().empty());
  EXPECT_TRUE(sink->of_type("run_phase").empty());
}

TEST_F(ModelCall, ACancelledOverlayEndsTheCallBeforeAnyRequest) {
  context.overlay = HostVisionOverlay{"m1", util::CancellationToken(), std::nullopt};
  context.overlay->cancel.cancel();
  std::vector<agent_core::ModelSelection> candidates = {route("p1", "Alpha", "/p1/v1", "m1")};
  auto result = call(candidates);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), agent_core::classified_call_error(std::nullopt, "HOST_VISION_CANCELLED"));
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(sink->json().empty());
}

TEST_F(ModelCall, AnOverlayCancelledMidStreamEndsTheCall) {
  server.script("/p1/v1/chat/completions", {fake_llm::chat_stalled_reply({"looking at the image"})});
  context.overlay = HostVisionOverlay{"m1", util::CancellationToken(), std::string("用户取消了看图")};
  struct OverlaySink final : agent_runtime::RunEventSink {
    util::CancellationToken overlay;
    void emit(agent_runtime::RunEvent event) override {
      if (event.kind() == repos::RunEventKind::message_delta) overlay.cancel();
    }
    void emit_at(agent_runtime::RunEvent event, std::uint64_t, std::uint64_t) override { emit(std::move(event)); }
    void emit_journaled(const agent_runtime::JournaledRunEvent&) override {}
  };
  auto overlay_sink = std::make_shared<OverlaySink>();
  overlay_sink->overlay = context.overlay->cancel;
  context.sink = overlay_sink;
  std::vector<agent_core::ModelSelection> candidates = {route("p1", "Alpha", "/p1/v1", "m1"),
                                                        route("p2", "Beta", "/p2/v1", "m2")};
  auto result = call(candidates);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), agent_core::classified_call_error(std::nullopt, "aborted"));
  EXPECT_EQ(server.requests().size(), 1u);  // no retry, no failover
  EXPECT_TRUE(observations.seen().empty());
}

TEST_F(ModelCall, FailedAttemptsCloseOpenPreviews) {
  fake_llm::FakeReply cut;  // a write_file call whose stream ends in the middle of its content
  cut.chunks = {fake_llm::chat_tool_call_start(0, "w1", "write_file"),
                fake_llm::chat_tool_call_fragment(0, R"({"path": "a.md", "content": "dra)")};
  server.script("/p1/v1/chat/completions", {cut, fake_llm::chat_text_reply({"done"})});
  struct Previews final : WritePreviewSink {
    std::mutex mutex;
    std::vector<WritePreviewRecord> records;
    void send(WritePreviewRecord record) override {
      std::lock_guard lock(mutex);
      records.push_back(std::move(record));
    }
  };
  auto previews = std::make_shared<Previews>();
  WritePreviewScope scope{"run-1", "turn-1", "/work", resolve_preview_path, previews, {}};
  context.preview = &scope;
  std::vector<agent_core::ModelSelection> candidates = {route("p1", "Alpha", "/p1/v1", "m1")};
  auto result = call(candidates);
  ASSERT_TRUE(result) << result.error().message;
  std::optional<std::string> note;
  for (const auto& record : previews->records)
    if (const auto* end = std::get_if<WritePreviewEnd>(&record)) note = end->note;
  EXPECT_EQ(note, "模型流未完成，草稿已丢弃");
}

// Decisions on error kinds the HTTP client does not produce, through a scripted model client.
TEST_F(ModelCall, AuthIsRetriedOnceAndAMissingKeyNever) {
  auto scripted = std::make_shared<ScriptedModelClient>(
      std::vector<agent_core::ModelCallResult>{std::unexpected(error_of("auth", false))});
  context.services.client = scripted;
  std::vector<agent_core::ModelSelection> candidates = {route("p1", "Alpha", "/p1/v1", "m1")};
  EXPECT_FALSE(call(candidates));
  EXPECT_EQ(scripted->requests.size(), 2u);

  auto missing = std::make_shared<ScriptedModelClient>(
      std::vector<agent_core::ModelCallResult>{std::unexpected(error_of("provider_key_missing", true))});
  context.services.client = missing;
  EXPECT_FALSE(call(candidates));
  EXPECT_EQ(missing->requests.size(), 1u);
}

TEST_F(ModelCall, IdleTimeoutsAndIncompleteToolArgumentsFollowTheEdition) {
  context.intl_edition = false;
  auto idle = std::make_shared<ScriptedModelClient>(
      std::vector<agent_core::ModelCallResult>{std::unexpected(error_of("idle_timeout", true))});
  context.services.client = idle;
  std::vector<agent_core::ModelSelection> candidates = {route("p1", "Alpha", "/p1/v1", "m1")};
  EXPECT_FALSE(call(candidates));
  EXPECT_EQ(idle->requests.size(), 1u);  // left to the sampling step's compaction

  auto incomplete = std::make_shared<ScriptedModelClient>(std::vector<agent_core::ModelCallResult>{
      std::unexpected(error_of("tool_arguments_incomplete", true))});
  context.services.client = incomplete;
  context.budget->reset();
  notes.clear();
  std::vector<agent_core::ModelSelection> two = {route("p1", "Alpha", "/p1/v1", "m1"),
                                                 route("p2", "Beta", "/p2/v1", "m2")};
  EXPECT_FALSE(call(two));
  // Two attempts on the first candidate (the second is not retried while a recovery route exists),
  // then all three on the last one, which has no route left.
  EXPECT_EQ(incomplete->requests.size(), 5u);
  ASSERT_FALSE(notes.empty());
  EXPECT_EQ(notes[0], "[系统] 模型响应暂时异常，正在自动恢复 正在重试（1/3）…");
}

TEST(Backoff, CancellationCutsTheSleepShort) {
  auto runtime = std::move(*util::Runtime::create({1, 1, "backoff-test"}));
  const ModelCallTiming timing = default_model_call_timing();
  util::CancellationToken token;
  runtime->block_on([&]() -> boost::asio::awaitable<void> {
    boost::asio::co_spawn(
        co_await boost::asio::this_coro::executor,
        // The token is a parameter, so the coroutine frame owns its copy (a
        // capture would live in the lambda object, gone once co_spawn returns).
        [](util::CancellationToken cancel) -> boost::asio::awaitable<void> {
          // Runs once the sleep has begun.
          co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
          cancel.cancel();
        }(token),
        boost::asio::detached);
    auto sleep = timing.sleep(std::chrono::hours(1), token);
    co_await std::move(sleep);
  }());
  EXPECT_TRUE(token.is_cancelled());
}

TEST(Backoff, RangesAndCaps) {
  for (std::uint32_t nanos : {0u, 123456789u, 999999999u}) {
    const auto first = retry_backoff_ms(0, 0, nanos, "run-xyz");
    EXPECT_GE(first, 200u);
    EXPECT_LE(first, 250u);
    const auto second = retry_backoff_ms(0, 1, nanos, "run-xyz");
    EXPECT_GE(second, 400u);
    EXPECT_LE(second, 500u);
  }
  EXPECT_EQ(retry_backoff_ms(20000, 0, 42, "r"), 15000u);
  EXPECT_EQ(retry_backoff_ms(5000, 2, 42, "r"), 15000u);
  EXPECT_EQ(retry_backoff_ms(UINT64_MAX, 3, 42, "r"), 15000u);
  // The jitter: hash of the nanoseconds folded over the run id, modulo min(delay/4, 1000) + 1.
  std::uint64_t hash = 7;
  for (unsigned char c : std::string("ab")) hash = hash * 31 + c;
  EXPECT_EQ(retry_backoff_ms(1000, 0, 7, "ab"), 1000 + hash % 251);
}

TEST(RecoveryBudgetRecord, ExhaustionAndSaturation) {
  RecoveryBudget budget;
  for (int i = 0; i < 7; ++i) budget.charge(1);
  EXPECT_FALSE(budget.exhausted());
  budget.charge(1);
  EXPECT_TRUE(budget.exhausted());
  budget.reset();
  budget.charge(600000);
  EXPECT_TRUE(budget.exhausted());
  budget.charge(UINT64_MAX);
  EXPECT_EQ(budget.failed_attempt_ms, UINT64_MAX);
  EXPECT_TRUE(is_recoverable_kind("rate_limit"));
  EXPECT_FALSE(is_recoverable_kind("auth"));
}

TEST(ContentServiceModel, AutomaticModelResolvesToAChatModel) {
  agent_core::ModelSelection brantle;
  brantle.provider_id = "brantle";
  brantle.model_id = "Brantle-Auto";
  brantle.models = {"brantle-auto", "text-embedding-v3", "qwen-max"};
  EXPECT_EQ(resolve_content_service_model(brantle).model_id, "qwen-max");
  brantle.provider_id = "other";
  EXPECT_EQ(resolve_content_service_model(brantle).model_id, "Brantle-Auto");
}

}  // namespace model_call_test
}  // namespace hadrel::app::agent_run
