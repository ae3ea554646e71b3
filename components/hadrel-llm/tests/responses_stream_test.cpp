#include <hadrel_llm/responses_records.hpp>
#include <hadrel_llm/responses_stream.hpp>
#include <hadrel_llm/sse_decoder.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "stream_replay.hpp"

namespace hadrel::llm {
namespace responses_stream_test {

using nlohmann::json;

std::string frame(const std::string& type, json data) {
  data["type"] = type;
  return "event: " + type + "\ndata: " + data.dump() + "\n\n";
}

std::string completed(json response = {{"status", "completed"}}) { return frame("response.completed", {{"response", response}}); }

using ResponsesRun = stream_replay::StreamRun;

ResponsesRun run_responses(const std::string& transcript, std::size_t piece = 11) {
  ResponsesStreamState state;
  return stream_replay::replay_sse(
      transcript, piece,
      [&](const SseEvent& event, LlmEventSink& sink) {
        return responses_stream_event(state, event.event, event.data, sink);
      },
      [&] { return state.done; }, [&](LlmEventSink& sink) { return responses_stream_finish(state, sink); });
}

TEST(ResponsesRecords, LenientAndStrictFields) {
  auto payload = responses_parse_events(json{{"type", "x"}});
  ASSERT_TRUE(payload);
  EXPECT_EQ(payload->type, "x");
  EXPECT_FALSE(payload->delta);

  payload = responses_parse_events(json{{"delta", {{"text", 5}, {"content", "c"}}}, {"arguments", {{"a", 1}}}, {"output_index", 3}});
  ASSERT_TRUE(payload);
  EXPECT_FALSE(payload->delta);
  EXPECT_EQ(payload->arguments, "{\"a\":1}");
  EXPECT_EQ(payload->output_index, 3u);
  EXPECT_EQ(responses_parse_events(json{{"delta", {{"text", "x"}}}, {"arguments", ""}, {"unknown", {1, 2}}})->delta, "x");

  for (const json& bad : {json{{"output_index", -1}}, json{{"output_index", 1.5}}, json{{"name", 5}},
                         json{{"item", {{"content", "text"}}}}, json{{"item", 3}}, json::array({"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l"}),
                         json("text")}) {
    EXPECT_FALSE(responses_parse_events(bad)) << bad.dump();
  }
  EXPECT_FALSE(responses_parse_events(json{{"name", nullptr}})->name);
  auto as_array = responses_parse_events(json::array({"response.output_text.delta", "hi"}));
  ASSERT_TRUE(as_array);
  EXPECT_EQ(as_array->delta, "hi");
}

TEST(ResponsesRecords, ReasoningTextAndHostedCalls) {
  OutputItem reasoning;
  reasoning.type = "Reasoning";
  reasoning.summary = std::vector<OutputContentPart>{{"summary_text", "a"}, {"summary_text", "b"}};
  EXPECT_EQ(output_item_reasoning_text(reasoning), "ab");
  reasoning.type = "message";
  EXPECT_FALSE(output_item_reasoning_text(reasoning));

  OutputItem search;
  search.type = "web_search_call";
  EXPECT_FALSE(map_hosted_call(search));
  search.action = HostedCallAction{"cats", std::nullopt};
  EXPECT_EQ(map_hosted_call(search), (std::pair<std::string, std::string>{"web_search", "{\"query\":\"cats\"}"}));

  OutputItem named;
  named.type = "code_interpreter_call";
  named.name = "python";
  named.arguments = " ";
  EXPECT_EQ(map_hosted_call(named), (std::pair<std::string, std::string>{"python", "{}"}));
  named.type = "function_call";
  EXPECT_FALSE(map_hosted_call(named));
}

TEST(ResponsesStream, TextReasoningUsageAndFinish) {
  const auto run = run_responses(
      frame("response.created", {{"response", {{"status", "in_progress"}}}}) +
      frame("response.reasoning_summary_text.delta", {{"delta", "think"}}) +
      frame("response.output_text.delta", {{"delta", "Hel"}}) + frame("response.output_text.delta", {{"delta", "lo"}}) +
      frame("response.output_text.done", {{"text", "Hello"}}) +
      completed({{"status", "completed"}, {"usage", {{"input_tokens", 3}, {"output_tokens", 2}}},
                 {"output", {{{"type", "reasoning"}, {"summary", {{{"text", "think"}}}}}}}}) +
      frame("response.output_text.delta", {{"delta", "ignored"}}));
  ASSERT_TRUE(run.result) << run.result.error().message;
  EXPECT_EQ(run.result->text, "Hello");
  EXPECT_EQ(run.result->finish_reason, "stop");
  EXPECT_EQ(run.result->usage.input_tokens, 3u);
  const std::vector<LlmStreamEvent> expected{ReasoningDelta{"think"}, TextDelta{"Hel"}, TextDelta{"lo"}, Finished{"stop"}};
  EXPECT_EQ(run.events, expected);
}

TEST(ResponsesStream, FunctionCallsWithSplitArguments) {
  const auto run = run_responses(
      frame("response.output_item.added", {{"output_index", 0}, {"item", {{"type", "function_call"}, {"id", "fc_1"}, {"call_id", "call_1"}, {"name", "read"}, {"arguments", ""}}}}) +
      frame("response.output_item.added", {{"output_index", 1}, {"item", {{"type", "function_call"}, {"id", "fc_2"}, {"call_id", "call_2"}, {"name", "list"}}}}) +
      frame("response.function_call_arguments.delta", {{"output_index", 0}, {"item_id", "fc_1"}, {"delta", "{\"p\":"}}) +
      frame("response.function_call_arguments.delta", {{"output_index", 1}, {"item_id", "fc_2"}, {"delta", "{}"}}) +
      frame("response.function_call_arguments.delta", {{"output_index", 0}, {"item_id", "fc_1"}, {"delta", "1}"}}) +
      frame("response.function_call_arguments.done", {{"output_index", 0}, {"item_id", "fc_1"}, {"arguments", "{\"p\":"}}) +
      frame("response.output_item.done", {{"output_index", 0}, {"item", {{"type", "function_call"}, {"id", "fc_1"}, {"call_id", "call_1"}, {"status", "completed"}}}}) +
      frame("response.output_item.done", {{"output_index", 1}, {"item", {{"type", "function_call"}, {"id", "fc_2"}, {"call_id", "call_2"}, {"status", "completed"}, {"arguments", "{}"}}}}) +
      completed({{"status", "completed"},
                 {"output", {{{"type", "function_call"}, {"call_id", "call_1"}, {"name", "read"}, {"arguments", "{\"p\":1}"}, {"status", "completed"}},
                             {{"type", "function_call"}, {"call_id", "call_3"}, {"name", "late"}, {"arguments", "{}"}, {"status", "completed"}}}}}));
  ASSERT_TRUE(run.result) << run.result.error().message;
  const std::vector<LlmToolCall> expected_calls{{"call_1", "read", "{\"p\":1}", std::nullopt},
                                                {"call_2", "list", "{}", std::nullopt},
                                                {"call_3", "late", "{}", std::nullopt}};
  EXPECT_EQ(run.result->tool_calls, expected_calls);
  const std::vector<LlmStreamEvent> expected{
      ToolCallStart{"call_1", "read", 0}, ToolCallStart{"call_2", "list", 1}, ToolCallArgumentsDelta{"{\"p\":", 0},
      ToolCallArgumentsDelta{"{}", 1},    ToolCallArgumentsDelta{"1}", 0},    Finished{"stop"},
  };
  EXPECT_EQ(run.events, expected);
}

TEST(ResponsesStream, IncompleteAnswers) {
  const auto cut = run_responses(frame("response.output_text.delta", {{"delta", "long"}}) +
                                 frame("response.incomplete", {{"response", {{"status", "incomplete"}, {"incomplete_details", {{"reason", "max_output_tokens"}}}}}}));
  ASSERT_TRUE(cut.result) << cut.result.error().message;
  EXPECT_EQ(cut.result->finish_reason, "max_output_tokens");

  const auto cut_call = run_responses(
      frame("response.output_item.added", {{"output_index", 0}, {"item", {{"type", "function_call"}, {"call_id", "c"}, {"name", "r"}}}}) +
      frame("response.function_call_arguments.delta", {{"output_index", 0}, {"delta", "{\"a\""}}) +
      frame("response.incomplete", {{"response", {{"status", "incomplete"}}}}));
  ASSERT_FALSE(cut_call.result);
  EXPECT_EQ(cut_call.result.error().message, "upstream stream truncated: Responses 包含未完成的工具调用，未执行本轮调用。");
  EXPECT_EQ(cut_call.result.error().details, (json{{"code", "tool_arguments_incomplete"}}));
}

TEST(ResponsesStream, RefusedStreams) {
  struct Case {
    const char* what;
    std::string transcript;
    std::string message_start;
  };
  const std::vector<Case> cases{
      {"no terminal event", frame("response.output_text.delta", {{"delta", "hi"}}),
       "upstream stream truncated: Responses 流在 response.completed/response.incomplete 前结束"},
      {"done marker before terminal", frame("response.output_text.delta", {{"delta", "hi"}}) + "data: [DONE]\n\n",
       "upstream stream truncated: Responses 流在"},
      {"failed status", completed({{"status", "failed"}}), "upstream stream malformed: Responses 终态事件包含未完成或失败的响应状态"},
      {"terminal without response", "event: response.completed\ndata: {\"type\":\"response.completed\"}\n\n",
       "upstream stream malformed: Responses 终态事件缺少 response 对象。"},
      {"not json", "data: {nope\n\n", "upstream stream malformed: invalid Responses SSE JSON: "},
      {"undecodable", frame("response.output_text.delta", {{"output_index", -1}}), "upstream stream malformed: invalid Responses SSE event: "},
      {"empty overwrite",
       frame("response.function_call_arguments.delta", {{"output_index", 0}, {"item_id", "fc"}, {"delta", "{}"}}) +
           frame("response.function_call_arguments.done", {{"output_index", 0}, {"item_id", "fc"}, {"arguments", ""}}),
       "upstream stream malformed: 非空工具参数被空的终态快照覆盖"},
      {"in-progress snapshot",
       completed({{"status", "completed"}, {"output", {{{"type", "function_call"}, {"call_id", "c"}, {"name", "r"}, {"arguments", "{}"}, {"status", "in_progress"}}}}}),
       "upstream stream truncated: Responses 包含未完成的工具调用"},
      {"only an unusable call", completed({{"status", "completed"}, {"output", {{{"type", "mystery_call"}, {"id", "m1"}}}}}),
       "上游返回了本端未支持的调用类型 [\"mystery_call\"]"},
  };
  for (const auto& c : cases) {
    const auto run = run_responses(c.transcript);
    ASSERT_FALSE(run.result) << c.what;
    EXPECT_TRUE(run.result.error().message.starts_with(c.message_start)) << c.what << ": " << run.result.error().message;
    for (const auto& event : run.events) EXPECT_FALSE(std::holds_alternative<Finished>(event)) << c.what;
  }
  const auto error_event = run_responses("event: error\ndata: {\"type\":\"response.output_text.delta\",\"delta\":\"x\"}\n\n");
  EXPECT_FALSE(error_event.result);
}

TEST(ResponsesStream, ImplicitEndWhenSwitchedOn) {
  ::setenv(kResponsesAllowImplicitEofEnv, " Yes ", 1);
  const auto run = run_responses(frame("response.output_text.delta", {{"delta", "hi"}}));
  ::unsetenv(kResponsesAllowImplicitEofEnv);
  ASSERT_TRUE(run.result) << run.result.error().message;
  EXPECT_EQ(run.result->text, "hi");
  EXPECT_FALSE(run.result->finish_reason);
  EXPECT_TRUE(run.result->usage.empty());
}

TEST(ResponsesStream, HostedCallsAndMessageItems) {
  const auto run = run_responses(
      frame("response.output_item.done", {{"output_index", 0}, {"item", {{"type", "web_search_call"}, {"id", "ws_1"}, {"status", "completed"}, {"action", {{"query", "cats"}}}}}}) +
      frame("response.web_search_call.searching", {{"output_index", 0}}) +
      frame("response.output_item.done", {{"output_index", 1}, {"item", {{"type", "message"}, {"content", {{{"type", "output_text"}, {"text", "found"}}}}}}}) +
      frame("response.custom.delta", {{"delta", "x"}}) + frame("response.custom.delta", {{"delta", "y"}}) +
      completed({{"status", "completed"}, {"output", {{{"type", "mystery_call"}, {"id", "m1"}}}}}));
  ASSERT_TRUE(run.result) << run.result.error().message;
  EXPECT_EQ(run.result->text, "found");
  ASSERT_EQ(run.result->tool_calls.size(), 1u);
  EXPECT_EQ(run.result->tool_calls[0], (LlmToolCall{"ws_1", "web_search", "{\"query\":\"cats\"}", std::nullopt}));
  const std::vector<LlmStreamEvent> expected{ToolCallStart{"ws_1", "web_search", 0},
                                             ToolCallArgumentsDelta{"{\"query\":\"cats\"}", 0}, TextDelta{"found"},
                                             Finished{"stop"}};
  EXPECT_EQ(run.events, expected);
}

TEST(ResponsesStream, CallWithoutIdGetsOne) {
  const auto run = run_responses(completed(
      {{"status", "completed"}, {"output", {{{"type", "function_call"}, {"name", "read"}, {"arguments", "{}"}, {"status", "completed"}}}}}));
  ASSERT_TRUE(run.result) << run.result.error().message;
  ASSERT_EQ(run.result->tool_calls.size(), 1u);
  EXPECT_TRUE(run.result->tool_calls[0].id.starts_with("call_"));
  EXPECT_GT(run.result->tool_calls[0].id.size(), 5u);
}

}  // namespace responses_stream_test
}  // namespace hadrel::llm
