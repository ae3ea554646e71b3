#include <gtest/gtest.h>

#include <hadrel_llm/anthropic_stream.hpp>
#include <hadrel_llm/sse_decoder.hpp>

#include "anthropic_transcripts.hpp"

#include "stream_replay.hpp"

namespace fake_llm = tolvane::testing::fake_llm;

namespace hadrel::llm {
namespace {

using nlohmann::json;
namespace at = anthropic_transcripts;

using stream_replay::StreamRun;

StreamRun run_stream(const std::vector<std::string>& frames) {
  Provider provider;
  provider.base_url = "https://llm.example.test/v1/";
  provider.model = "claude-x";
  AnthropicStreamState state = anthropic_stream_start(provider, std::nullopt);
  std::string transcript;
  for (const auto& frame : frames) transcript += frame;
  // The whole transcript at once; the reader has no early stop.
  return stream_replay::replay_sse(
      transcript, transcript.size() + 1,
      [&](const SseEvent& event, LlmEventSink& sink) {
        return anthropic_stream_event(state, event.event, event.data, sink);
      },
      [] { return false; }, [&](LlmEventSink& sink) { return anthropic_stream_finish(state, sink); });
}

TEST(AnthropicStream, ThinkingTextAndToolCall) {
  const StreamRun run = run_stream(at::thinking_text_and_tool_call());
  ASSERT_TRUE(run.result) << run.result.error().message;
  const LlmCompletion& c = *run.result;
  EXPECT_EQ(c.text, "Hello");
  EXPECT_EQ(c.finish_reason, "tool_calls");
  ASSERT_EQ(c.tool_calls.size(), 1u);
  EXPECT_EQ(c.tool_calls[0].id, "toolu_1");
  EXPECT_EQ(c.tool_calls[0].arguments, R"({"path":"a"})");
  ASSERT_TRUE(c.tool_calls[0].extras);
  EXPECT_EQ((*c.tool_calls[0].extras)["anthropicThinking"][0]["signature"], "sig-1");
  EXPECT_EQ((*c.tool_calls[0].extras)["scope"], "https://llm.example.test/v1|claude-x");
  ASSERT_TRUE(c.extras);
  EXPECT_EQ((*c.extras)["blocks"].size(), 3u);
  EXPECT_EQ((*c.extras)["blocks"][2], (json{{"type", "tool_use"}, {"id", "toolu_1"}}));
  EXPECT_EQ((*c.extras)["blocks"][1]["text"], "Hello");
  EXPECT_EQ(c.usage, (LlmUsage{100, 5, 105, 90, std::nullopt}));
  const std::vector<LlmStreamEvent> expected = {
      ReasoningDelta{"let me "}, ReasoningDelta{"think"}, TextDelta{"Hel"}, TextDelta{"lo"},
      ToolCallStart{"toolu_1", "read", 2}, ToolCallArgumentsDelta{"{\"pa", 2}, ToolCallArgumentsDelta{"th\": \"a\"}", 2},
      Finished{"tool_calls"}};
  EXPECT_EQ(run.events, expected);
}

TEST(AnthropicStream, OrderViolationsAndTruncation) {
  using V = std::vector<std::string>;
  const auto text_block = json{{"type", "text"}, {"text", ""}};
  struct Case {
    V frames;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{at::message_start(), at::block_start(0, text_block), at::block_stop(0), at::message_delta("end_turn")},
       "upstream stream truncated: Anthropic 缺少 message_stop"},
      {{at::message_start(), at::block_start(0, text_block), at::message_delta("end_turn"), at::message_stop()},
       "upstream stream truncated: Anthropic 缺少 stop_reason 或内容块终态"},
      {{at::message_start(), at::message_stop()}, "upstream stream truncated: Anthropic 缺少 stop_reason 或内容块终态"},
      {{at::message_start(), at::block_delta(1, {{"type", "text_delta"}, {"text", "x"}})},
       "upstream stream malformed: content block 未开始或已结束"},
      {{at::message_start(), at::block_start(0, text_block), at::block_stop(0), at::block_delta(0, {{"type", "text_delta"}, {"text", "x"}})},
       "upstream stream malformed: content block 未开始或已结束"},
      {{at::block_start(0, text_block)}, "upstream stream malformed: 缺少 message_start"},
      {{at::message_start(), at::message_start()}, "upstream stream malformed: 无效 message_start"},
      {{at::message_start(), at::block_start(0, text_block), at::block_delta(0, {{"type", "thinking_delta"}, {"thinking", "x"}})},
       "upstream stream malformed: 内容增量与块类型不一致"},
      {{at::message_start(), at::message_delta("end_turn"), at::message_stop(), at::block_start(0, text_block)},
       "upstream stream malformed: message_stop 后仍收到消息事件"},
      {{at::message_start(), at::block_start(0, text_block), at::block_start(0, text_block)},
       "upstream stream malformed: content block index 重复"},
      {{"data: {not json\n\n"}, "upstream stream malformed: Anthropic SSE JSON 无效"},
      {{at::message_start(), at::block_start(0, {{"type", "tool_use"}, {"id", "t"}, {"name", "f"}}), at::block_stop(0),
        at::message_delta("end_turn"), at::message_stop()},
       "upstream stream truncated: 工具调用没有 tool_use 终态"},
      {{at::message_start(), at::block_start(0, {{"type", "tool_use"}, {"id", "t"}, {"name", "f"}}),
        at::block_delta(0, {{"type", "input_json_delta"}, {"partial_json", "{\"a\":"}}), at::block_stop(0),
        at::message_delta("tool_use"), at::message_stop()},
       "upstream stream malformed: 工具 JSON 参数不完整"},
      {{at::message_start(), at::message_delta("tool_use"), at::message_stop()},
       "upstream stream malformed: tool_use 终态缺少工具调用"},
  };
  for (const auto& c : cases) {
    const StreamRun run = run_stream(c.frames);
    ASSERT_FALSE(run.result) << c.message;
    EXPECT_EQ(run.result.error().message, c.message);
    for (const auto& e : run.events) EXPECT_FALSE(std::holds_alternative<Finished>(e)) << c.message;
  }
}

TEST(AnthropicStream, ToolArgumentFailuresCarryTheirCode) {
  const StreamRun run = run_stream({at::message_start(), at::message_delta("tool_use"), at::message_stop()});
  ASSERT_FALSE(run.result);
  ASSERT_TRUE(run.result.error().details);
  EXPECT_EQ((*run.result.error().details)["code"], "tool_arguments_incomplete");
}

TEST(AnthropicStream, PingsAndCitationsAreHarmless) {
  std::vector<std::string> frames = {at::ping()};
  for (auto& f : at::plain_text("hi")) frames.push_back(f);
  frames.insert(frames.begin() + 4, at::block_delta(0, {{"type", "citations_delta"}, {"citation", json::object()}}));
  frames.push_back(at::ping());
  const StreamRun run = run_stream(frames);
  ASSERT_TRUE(run.result) << run.result.error().message;
  EXPECT_EQ(run.result->text, "hi");
  EXPECT_EQ(run.result->finish_reason, "stop");
}

TEST(AnthropicStream, ErrorEventBecomesUpstreamError) {
  const StreamRun run = run_stream(
      {at::message_start(), fake_llm::sse_frame("error", {{"type", "error"}, {"error", {{"type", "overloaded_error"}, {"message", "busy"}}}})});
  ASSERT_FALSE(run.result);
  EXPECT_EQ(run.result.error().message, "busy");
  EXPECT_EQ(run.result.error().status, 503);
  EXPECT_EQ(classify_upstream_error(run.result.error(), Provider{}).kind, "overload");
}

}  // namespace
}  // namespace hadrel::llm
