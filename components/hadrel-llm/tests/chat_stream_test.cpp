#include <hadrel_llm/chat_stream.hpp>
#include <hadrel_llm/sse_decoder.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "stream_replay.hpp"

namespace hadrel::llm {
namespace chat_stream_test {

using nlohmann::json;

// Frames of a recorded Chat stream: one "data:" line per chunk.
std::string frames(const std::vector<json>& chunks, bool done = true) {
  std::string out;
  for (const auto& chunk : chunks) out += "data: " + chunk.dump() + "\n\n";
  if (done) out += "data: [DONE]\n\n";
  return out;
}

json delta_chunk(json delta, std::optional<std::string> finish = std::nullopt) {
  json choice{{"index", 0}, {"delta", std::move(delta)}};
  choice["finish_reason"] = finish ? json(*finish) : json(nullptr);
  return json{{"choices", json::array({choice})}};
}

using ChatRun = stream_replay::StreamRun;

// Feeds the transcript to the reader in pieces of `piece` bytes, as a body would arrive.
ChatRun run_chat(const std::string& transcript, std::size_t piece = 7) {
  Provider provider;
  provider.base_url = "https://llm.example.test/v1/";
  provider.model = "m";
  ChatStreamState state = chat_stream_start(provider, std::nullopt);
  return stream_replay::replay_sse(
      transcript, piece,
      [&](const SseEvent& event, LlmEventSink& sink) { return chat_stream_event(state, event.event, event.data, sink); },
      [&] { return state.done; }, [&](LlmEventSink& sink) { return chat_stream_finish(state, sink); });
}

TEST(ChatStream, TextDeltasUsageAndFinish) {
  const auto run = run_chat(frames({
      delta_chunk({{"role", "assistant"}, {"content", "Hel"}}),
      delta_chunk({{"content", "lo"}}),
      delta_chunk(json::object(), "stop"),
      json{{"choices", json::array()}, {"usage", {{"prompt_tokens", 5}, {"completion_tokens", 2}, {"total_tokens", 7}}}},
  }));
  ASSERT_TRUE(run.result) << run.result.error().message;
  EXPECT_EQ(run.result->text, "Hello");
  EXPECT_EQ(run.result->finish_reason, "stop");
  EXPECT_EQ(run.result->usage.input_tokens, 5u);
  EXPECT_EQ(run.result->usage.output_tokens, 2u);
  EXPECT_EQ(run.result->usage.total_tokens, 7u);
  EXPECT_FALSE(run.result->extras);
  const std::vector<LlmStreamEvent> expected{TextDelta{"Hel"}, TextDelta{"lo"}, Finished{"stop"}};
  EXPECT_EQ(run.events, expected);
}

TEST(ChatStream, ParallelToolCallsWithSplitArguments) {
  const auto run = run_chat(frames({
      delta_chunk({{"tool_calls", {{{"index", 0}, {"id", "call_a"}, {"function", {{"name", "read"}, {"arguments", ""}}}},
                                   {{"index", 1}, {"id", "call_b"}, {"function", {{"name", "list"}}}}}}}),
      delta_chunk({{"tool_calls", {{{"index", 0}, {"function", {{"arguments", "{\"pa"}}}}}}}),
      delta_chunk({{"tool_calls", {{{"index", 1}, {"function", {{"arguments", "{}"}}}}}}}),
      delta_chunk({{"tool_calls", {{{"index", 0}, {"function", {{"arguments", "th\":\"a\"}"}}}}}}}, "tool_calls"),
  }));
  ASSERT_TRUE(run.result) << run.result.error().message;
  const std::vector<LlmToolCall> expected_calls{{"call_a", "read", "{\"path\":\"a\"}", std::nullopt},
                                                {"call_b", "list", "{}", std::nullopt}};
  EXPECT_EQ(run.result->tool_calls, expected_calls);
  EXPECT_EQ(run.result->finish_reason, "tool_calls");
  const std::vector<LlmStreamEvent> expected{
      ToolCallStart{"call_a", "read", 0},   ToolCallStart{"call_b", "list", 1},
      ToolCallArgumentsDelta{"{\"pa", 0},   ToolCallArgumentsDelta{"{}", 1},
      ToolCallArgumentsDelta{"th\":\"a\"}", 0}, Finished{"tool_calls"},
  };
  EXPECT_EQ(run.events, expected);
}

TEST(ChatStream, ArgumentObjectsAndFragmentsWithoutIndex) {
  const auto object_args = run_chat(frames({
      delta_chunk({{"tool_calls", {{{"function", {{"name", "read"}, {"arguments", {{"path", "a"}}}}}}}}}, "tool_calls"),
  }));
  ASSERT_TRUE(object_args.result) << object_args.result.error().message;
  ASSERT_EQ(object_args.result->tool_calls.size(), 1u);
  // No id ever arrived: the call is named after its slot, and no start event went out.
  EXPECT_EQ(object_args.result->tool_calls[0], (LlmToolCall{"call_0", "read", "{\"path\":\"a\"}", std::nullopt}));
  EXPECT_EQ(object_args.events.front(), (LlmStreamEvent{ToolCallArgumentsDelta{"{\"path\":\"a\"}", 0}}));

  const auto id_only = run_chat(frames({
      delta_chunk({{"content", "ok"}, {"tool_calls", {{{"id", "call_x"}}}}}, "stop"),
  }));
  ASSERT_TRUE(id_only.result);
  EXPECT_TRUE(id_only.result->tool_calls.empty());
}

TEST(ChatStream, RefusedStreams) {
  struct Case {
    const char* what;
    std::string transcript;
    std::string message_start;
    bool tool_code;
  };
  const std::vector<Case> cases{
      {"no finish reason", frames({delta_chunk({{"content", "hi"}})}),
       "upstream stream truncated: Chat 流在 finish_reason 前结束", false},
      {"body ends without done or finish", frames({delta_chunk({{"content", "hi"}})}, false),
       "upstream stream truncated: Chat 流在 finish_reason 前结束", false},
      {"output after finish", frames({delta_chunk({{"content", "a"}}, "stop"), delta_chunk({{"content", "b"}})}),
       "upstream stream malformed: Chat 主候选终态之后出现新输出或冲突终态", false},
      {"conflicting finish", frames({delta_chunk({{"content", "a"}}, "stop"), delta_chunk(json::object(), "length")}),
       "upstream stream malformed: Chat 主候选终态之后出现新输出或冲突终态", false},
      {"text after object arguments",
       frames({delta_chunk({{"tool_calls", {{{"index", 0}, {"id", "c"}, {"function", {{"name", "r"}, {"arguments", {{"a", 1}}}}}}}}}),
               delta_chunk({{"tool_calls", {{{"index", 0}, {"function", {{"arguments", "x"}}}}}}}, "tool_calls")}),
       "upstream stream malformed: Chat 工具参数类型无效", true},
      {"object after text arguments",
       frames({delta_chunk({{"tool_calls", {{{"index", 0}, {"id", "c"}, {"function", {{"name", "r"}, {"arguments", "{"}}}}}}}),
               delta_chunk({{"tool_calls", {{{"index", 0}, {"function", {{"arguments", {{"a", 1}}}}}}}}}, "tool_calls")}),
       "upstream stream malformed: Chat 工具参数类型无效", true},
      {"array arguments",
       frames({delta_chunk({{"tool_calls", {{{"index", 0}, {"id", "c"}, {"function", {{"name", "r"}, {"arguments", {1}}}}}}}}, "tool_calls")}),
       "upstream stream malformed: Chat 工具参数类型无效", true},
      {"length stop with a tool call",
       frames({delta_chunk({{"tool_calls", {{{"index", 0}, {"id", "c"}, {"function", {{"name", "r"}, {"arguments", "{\"a\""}}}}}}}, "length")}),
       "upstream stream truncated: Chat 工具调用未完成", true},
      {"cut-off arguments", frames({delta_chunk({{"tool_calls", {{{"index", 0}, {"id", "c"}, {"function", {{"name", "r"}, {"arguments", "{\"a\""}}}}}}}, "tool_calls")}),
       "upstream stream malformed: 工具调用 c 的名称或 JSON 对象参数不完整", true},
      {"changed identity",
       frames({delta_chunk({{"tool_calls", {{{"index", 0}, {"id", "c1"}}}}}), delta_chunk({{"tool_calls", {{{"index", 0}, {"id", "c2"}}}}})}),
       "upstream stream malformed: 同一输出槽位的工具调用身份", false},
      {"not json", "data: {oops\n\n", "upstream stream malformed: invalid Chat SSE JSON: ", false},
  };
  for (const auto& c : cases) {
    const auto run = run_chat(c.transcript);
    ASSERT_FALSE(run.result) << c.what;
    EXPECT_TRUE(run.result.error().message.starts_with(c.message_start)) << c.what << ": " << run.result.error().message;
    EXPECT_EQ(run.result.error().details == json({{"code", "tool_arguments_incomplete"}}), c.tool_code) << c.what;
    for (const auto& event : run.events) EXPECT_FALSE(std::holds_alternative<Finished>(event)) << c.what;
  }
}

TEST(ChatStream, AcceptedAfterFinish) {
  const auto run = run_chat(frames({
      delta_chunk({{"content", "a"}}, "stop"),
      delta_chunk({{"content", ""}}, "stop"),
      json{{"choices", json::array({{{"index", 1}, {"delta", {{"content", "other"}}}, {"finish_reason", "length"}}})}},
      json{{"choices", json::array()}, {"usage", {{"prompt_tokens", 1}, {"completion_tokens", 1}}}},
  }));
  ASSERT_TRUE(run.result) << run.result.error().message;
  EXPECT_EQ(run.result->text, "a");
  EXPECT_EQ(run.result->usage.input_tokens, 1u);
}

TEST(ChatStream, LengthStopWithTextSkipsMarkupRecovery) {
  const auto run = run_chat(frames({delta_chunk({{"content", "x <tool_call>{\"name\":\"a\"}</tool_call>"}}, "length")}));
  ASSERT_TRUE(run.result) << run.result.error().message;
  EXPECT_TRUE(run.result->tool_calls.empty());
  EXPECT_EQ(run.result->finish_reason, "length");
}

TEST(ChatStream, TextToolCallsAndThinkTagsAreRecovered) {
  const auto run = run_chat(frames({
      delta_chunk({{"content", "<think>plan</think>Sure <tool_call>{\"name\":\"get\",\"arguments\":{\"q\":1}}</tool_call>"}}),
      delta_chunk(json::object(), "stop"),
  }));
  ASSERT_TRUE(run.result) << run.result.error().message;
  EXPECT_EQ(run.result->text, "Sure");
  ASSERT_EQ(run.result->tool_calls.size(), 1u);
  EXPECT_EQ(run.result->tool_calls[0], (LlmToolCall{"txt_emb_0", "get", "{\"q\":1}", std::nullopt}));
  EXPECT_EQ(run.events.front(), (LlmStreamEvent{ReasoningDelta{"plan"}}));
}

TEST(ChatStream, ReasoningDetailsAreStreamedAndKept) {
  const json details = json::array({{{"type", "reasoning.encrypted"}, {"data", "xx"}}, {{"type", "reasoning.text"}, {"text", "why"}}});
  const auto run = run_chat(frames({
      delta_chunk({{"reasoning_details", details}}),
      delta_chunk({{"reasoning_content", "more"}}),
      delta_chunk({{"content", "answer"}}, "stop"),
  }));
  ASSERT_TRUE(run.result) << run.result.error().message;
  const std::vector<LlmStreamEvent> expected{ReasoningDelta{"why"}, ReasoningDelta{"more"}, TextDelta{"answer"}, Finished{"stop"}};
  EXPECT_EQ(run.events, expected);
  ASSERT_TRUE(run.result->extras);
  EXPECT_EQ(*run.result->extras, (json{{"protocol", "chat"},
                                       {"scope", "https://llm.example.test/v1|m"},
                                       {"reasoningContent", "whymore"},
                                       {"reasoningDetails", details}}));
}

TEST(ChatStream, ErrorPayloadEndsTheStream) {
  const auto run = run_chat("data: {\"error\":{\"message\":\"overloaded\",\"code\":\"server_busy\"}}\n\n");
  ASSERT_FALSE(run.result);
  EXPECT_NE(run.result.error().message.find("overloaded"), std::string::npos);
}

TEST(ChatErrorMessage, CutsLongBodiesAtCharacterBoundaries) {
  EXPECT_EQ(chat_error_message(500, R"({"error":{"message":"busy"}})", "P"), "busy");
  EXPECT_EQ(chat_error_message(502, "", "P"), "HTTP 502 empty body from chat/completions (provider=P)");
  const std::string body = fmt::format("{}中文", std::string(799, 'a'));
  const std::string message = chat_error_message(500, body, "P");
  EXPECT_EQ(message, fmt::format("{}…", std::string(799, 'a')));
  EXPECT_EQ(chat_error_message(500, std::string(800, 'b'), "P"), std::string(800, 'b'));
}

}  // namespace chat_stream_test
}  // namespace hadrel::llm
