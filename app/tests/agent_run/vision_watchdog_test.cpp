#include <hadrel_lib/agent/run/vision_watchdog.hpp>

#include <cstdlib>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <hadrel_util/runtime.hpp>

// g++ 12 inlines the coroutine frame's class-specific operator new (which
// takes its memory from aligned_alloc) into some ramps and then reports the
// matching class-specific operator delete as a mismatch; the pair is correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace hadrel::app::agent_run {
namespace vision_watchdog_test {

using namespace std::chrono_literals;
using agent_core::ModelCallResult;

TEST(VisionFirstChunkLimit, ValuesOfTheVariable) {
  struct Case {
    std::optional<std::string_view> value;
    std::int64_t ms;
  };
  const std::vector<Case> cases = {
      {std::nullopt, 60000}, {"500", 3000},   {"120000", 60000}, {"+5000", 5000}, {"-5000", 60000},
      {"5s", 60000},         {"", 60000},     {"+", 60000},      {"3000", 3000},  {"99999999999999999999999", 60000},
      {"\xff", 60000},       {" 5000", 60000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(vision_first_chunk_limit_from(c.value).count(), c.ms) << (c.value ? *c.value : "(unset)");
  }
  ASSERT_EQ(setenv(kVisionFirstChunkEnv.data(), "4500", 1), 0);
  EXPECT_EQ(vision_first_chunk_limit(), 4500ms);
  unsetenv(kVisionFirstChunkEnv.data());
  EXPECT_EQ(vision_first_chunk_limit(), 60000ms);
}

TEST(VisionOutput, WhatCountsAsOutput) {
  EXPECT_FALSE(counts_as_vision_output(llm::TextDelta{" \n\t"}));
  EXPECT_TRUE(counts_as_vision_output(llm::TextDelta{" a"}));
  EXPECT_FALSE(counts_as_vision_output(llm::ReasoningDelta{"　"}));
  EXPECT_TRUE(counts_as_vision_output(llm::ReasoningDelta{"hmm"}));
  EXPECT_TRUE(counts_as_vision_output(llm::ToolCallStart{"id", "", 0}));
  EXPECT_FALSE(counts_as_vision_output(llm::ToolCallArgumentsDelta{"", 0}));
  EXPECT_TRUE(counts_as_vision_output(llm::ToolCallArgumentsDelta{" ", 0}));
  EXPECT_FALSE(counts_as_vision_output(llm::Finished{"stop"}));

  auto flag = std::make_shared<std::atomic<bool>>(false);
  auto mark = mark_vision_output_seen(flag);
  mark(llm::TextDelta{"  "});
  EXPECT_FALSE(flag->load());
  mark(llm::TextDelta{"x"});
  mark(llm::TextDelta{""});
  EXPECT_TRUE(flag->load());
}

TEST(VisionOutput, FailureRecords) {
  const llm::LlmCallError timeout = vision_first_output_timeout(3000ms);
  EXPECT_EQ(timeout.kind, "vision_first_output_timeout");
  EXPECT_EQ(timeout.message,
            "stream idle timeout: first chunk timeout: 视觉通道 3000ms 内未收到有效输出；尚未读取成功，"
            "按既有选模顺序尝试剩余模型（如有）。");
  EXPECT_TRUE(timeout.retryable);
  EXPECT_FALSE(timeout.thinking_rejected);
  EXPECT_TRUE(timeout.http_attempts.empty());
  EXPECT_FALSE(timeout.detail.has_value());
  const llm::LlmCallError cancelled = vision_cancelled_failure();
  EXPECT_EQ(cancelled.kind, "cancelled");
  EXPECT_EQ(cancelled.message, "图片检查已取消");
  EXPECT_FALSE(cancelled.retryable);
}

// Streams its segments, then answers after `hold` unless stopped first (when it honours the stop).
class ScriptedVisionClient final : public agent_core::LlmModelClient {
 public:
  std::vector<llm::LlmStreamEvent> segments;
  std::chrono::milliseconds hold = 0ms;
  bool honours_stop = true;
  ModelCallResult answer = llm::LlmCompletion{{}, "a cat", {}, "stop", std::nullopt};
  std::atomic<bool> stopped{false};
  std::optional<agent_core::ModelCompletionRequest> seen;

  boost::asio::awaitable<ModelCallResult> complete(agent_core::ModelCompletionRequest request,
                                                   llm::LlmEventSink on_item) override {
    using namespace boost::asio::experimental::awaitable_operators;
    seen = request;
    for (const auto& segment : segments) on_item(segment);
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, hold);
    if (!honours_stop) {
      co_await timer.async_wait(boost::asio::use_awaitable);
      co_return answer;
    }
    auto expiry = timer.async_wait(boost::asio::use_awaitable);
    auto cancelled = request.cancel.cancelled();
    co_await (std::move(expiry) || std::move(cancelled));
    if (request.cancel.is_cancelled()) {
      stopped = true;
      co_return std::unexpected(new_model_call_failure("aborted", "aborted", false));
    }
    co_return answer;
  }
};

class VisionAttempt : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime = std::move(*util::Runtime::create({2, 2, "vision-test"}));
    client = std::make_shared<ScriptedVisionClient>();
    request.client = client;
    request.selection.provider_id = "p";
    request.selection.model_id = "vision-model";
    request.message = llm::llm_message_new("user", "describe");
  }
  ModelCallResult attempt(VisionAttemptLimits limits) {
    return runtime->block_on(run_vision_sidecar_attempt(request, run_cancel, limits));
  }

  std::unique_ptr<util::Runtime> runtime;
  std::shared_ptr<ScriptedVisionClient> client;
  VisionRequest request;
  util::CancellationToken run_cancel;
};

TEST_F(VisionAttempt, AnAnswerInTimeIsTheResult) {
  client->segments = {llm::TextDelta{"a cat"}};
  const ModelCallResult result = attempt({10s, 2s});
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->text, "a cat");
  ASSERT_TRUE(client->seen);
  EXPECT_EQ(client->seen->purpose, llm::LlmCallPurpose::vision);
  EXPECT_EQ(client->seen->messages.size(), 1u);
  EXPECT_EQ(client->seen->selection.model_id, "vision-model");
}

TEST_F(VisionAttempt, ASilentModelIsStoppedAtTheLimit) {
  client->segments = {llm::TextDelta{"   "}, llm::ReasoningDelta{""}};
  client->hold = 60s;
  const ModelCallResult result = attempt({50ms, 5s});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, "vision_first_output_timeout");
  EXPECT_NE(result.error().message.find("50ms 内未收到有效输出"), std::string::npos);
  EXPECT_TRUE(client->stopped.load());  // the stop reached the request within its wind-down
}

TEST_F(VisionAttempt, OutputDisarmsTheLimit) {
  client->segments = {llm::ToolCallStart{"c1", "describe", 0}};
  client->hold = 600ms;
  const ModelCallResult result = attempt({200ms, 2s});
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->text, "a cat");
  EXPECT_FALSE(client->stopped.load());
}

TEST_F(VisionAttempt, ARequestIgnoringTheStopIsAbandonedAfterTheWindDown) {
  client->honours_stop = false;
  client->hold = 60s;
  const ModelCallResult result = attempt({30ms, 30ms});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, "vision_first_output_timeout");
}

TEST_F(VisionAttempt, CancellingTheRunEndsTheAttempt) {
  client->segments = {llm::TextDelta{"partial"}};
  client->hold = 60s;
  run_cancel.cancel();
  const ModelCallResult result = attempt({10s, 2s});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, "cancelled");
  EXPECT_EQ(result.error().message, "图片检查已取消");
  EXPECT_TRUE(client->stopped.load());
}

TEST_F(VisionAttempt, ErrorsOfTheRequestPassUnchanged) {
  client->answer = std::unexpected(new_model_call_failure("auth", "bad key", false));
  const ModelCallResult result = attempt({10s, 2s});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), new_model_call_failure("auth", "bad key", false));
}

// Answers through the output callback like a host that streams.
class RecordingHostVision final : public HostVisionPort {
 public:
  std::optional<HostVisionRequest> seen;
  boost::asio::awaitable<ModelCallResult> vision(HostVisionRequest request, llm::LlmEventSink on_output) override {
    seen = request;
    on_output(llm::TextDelta{"host sees"});
    co_return llm::LlmCompletion{{}, "host answer", {}, std::nullopt, std::nullopt};
  }
};

TEST_F(VisionAttempt, TheHostPortAnswersWhenOffered) {
  auto host = std::make_shared<RecordingHostVision>();
  request.host_vision = host;
  request.images = {{"image/png", "data"}};
  const ModelCallResult result = attempt({10s, 2s});
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->text, "host answer");
  EXPECT_FALSE(client->seen.has_value());
  ASSERT_TRUE(host->seen);
  EXPECT_EQ(host->seen->selection.model_id, "vision-model");
  EXPECT_EQ(host->seen->messages.size(), 1u);
  EXPECT_TRUE(host->seen->context.empty());
  EXPECT_EQ(host->seen->images, request.images);
}

}  // namespace vision_watchdog_test
}  // namespace hadrel::app::agent_run
#pragma GCC diagnostic pop
