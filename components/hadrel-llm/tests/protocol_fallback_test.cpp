// The Chat Completions and Responses clients end to end against a loopback
// provider: real HTTP, SSE reading, retries and protocol fallback.
#include <hadrel_llm/chat_stream.hpp>
#include <hadrel_llm/llm_client.hpp>
#include <hadrel_llm/responses_client.hpp>

#include <fake_llm_server.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace fake_llm = tolvane::testing::fake_llm;

namespace hadrel::llm {
namespace protocol_fallback_test {

using fake_llm::FakeLlmServer;
using fake_llm::FakeReply;
using nlohmann::json;

std::string chat_data(const json& chunk) { return "data: " + chunk.dump() + "\n\n"; }

FakeReply chat_answer(const std::string& text) {
  FakeReply reply;
  reply.chunks = {chat_data({{"choices", {{{"index", 0}, {"delta", {{"content", text}}}}}}}),
                  chat_data({{"choices", {{{"index", 0}, {"delta", json::object()}, {"finish_reason", "stop"}}}}}),
                  "data: [DONE]\n\n"};
  return reply;
}

FakeReply responses_answer(const std::string& text) {
  FakeReply reply;
  reply.chunks = {fake_llm::sse_frame("response.output_text.delta", {{"type", "response.output_text.delta"}, {"delta", text}}),
                  fake_llm::sse_frame("response.completed", {{"type", "response.completed"}, {"response", {{"status", "completed"}}}})};
  return reply;
}

FakeReply json_error(int status, const json& body) {
  FakeReply reply;
  reply.status = status;
  reply.content_type = "application/json";
  reply.chunks = {body.dump()};
  return reply;
}

class ProtocolFallbackTest : public ::testing::Test {
 protected:
  Provider provider(std::string id) const {
    Provider p;
    p.id = std::move(id);
    p.name = "Loopback";
    p.base_url = server_.url("/v1");
    p.api_key = "sk-test-key-0123456789";
    p.model = "m-1";
    return p;
  }

  UpstreamResult<LlmCompletion> send(const Provider& p, std::vector<LlmToolDef> tools = {}) {
    LlmEventSink sink = [this](LlmStreamEvent e) { events_.push_back(std::move(e)); };
    const std::vector<LlmMessage> messages{llm_message_new("system", "be brief"), llm_message_new("user", "hi")};
    return llm_send_request(HttpClientConfig{}, default_protocol_runners(), p, messages, tools, {}, std::nullopt,
                            util::CancellationToken{}, sink);
  }

  FakeLlmServer server_;
  std::vector<LlmStreamEvent> events_;
};

TEST_F(ProtocolFallbackTest, NotFoundOnResponsesFallsBackToChatAndIsRemembered) {
  FakeReply not_found;
  not_found.status = 404;
  not_found.content_type = "text/plain";
  not_found.chunks = {"404 page not found"};
  server_.script("/v1/responses", {not_found});
  server_.script("/v1/chat/completions", {chat_answer("hello")});
  const Provider p = provider("fallback-404");
  auto result = send(p);
  ASSERT_TRUE(result) << result.error().message << " " << result.error().details.value_or(json()).dump();
  EXPECT_EQ(result->text, "hello");
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/v1/responses");
  EXPECT_EQ(requests[1].path, "/v1/chat/completions");
  EXPECT_EQ(requests[1].header("authorization"), "Bearer sk-test-key-0123456789");
  EXPECT_EQ(requests[1].header("accept"), "text/event-stream");
  const json chat_body = requests[1].json_body();
  EXPECT_EQ(chat_body["stream_options"], (json{{"include_usage", true}}));
  EXPECT_EQ(chat_body["messages"][0], (json{{"role", "system"}, {"content", "be brief"}}));

  ASSERT_TRUE(send(p));
  requests = server_.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[2].path, "/v1/chat/completions");
}

TEST_F(ProtocolFallbackTest, UnauthorizedIsReturnedAtOnceWithoutTheKey) {
  server_.script("/v1/responses", {json_error(401, {{"error", {{"message", "bad key sk-test-key-0123456789"}}}})});
  server_.script("/v1/chat/completions", {chat_answer("never")});
  auto result = send(provider("no-fallback-401"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().status, 401);
  EXPECT_EQ(result.error().message.find("sk-test-key-0123456789"), std::string::npos);
  EXPECT_EQ(server_.requests().size(), 1u);
}

TEST_F(ProtocolFallbackTest, ResponsesBodyCarriesLiftedInstructions) {
  server_.script("/v1/responses", {responses_answer("hey")});
  auto result = send(provider("responses-ok"));
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->text, "hey");
  const json body = server_.requests().at(0).json_body();
  EXPECT_EQ(body["instructions"], "be brief");
  EXPECT_EQ(body["prompt_cache_key"], responses_prompt_cache_key("be brief"));
  ASSERT_EQ(body["input"].size(), 1u);
}

TEST_F(ProtocolFallbackTest, ExtrasRejectionRetriesOnceAndIsRemembered) {
  LlmToolDef tool;
  tool.name = "read";
  tool.parameters = json{{"type", "object"}};
  server_.script("/v1/responses", {json_error(400, {{"error", {{"message", "Unrecognized request argument supplied: prompt_cache_key"}}}}),
                                   responses_answer("ok")});
  Provider p = provider("extras-retry");
  p.api_style = types::ApiStyle::responses;
  auto result = send(p, {tool});
  ASSERT_TRUE(result) << result.error().message;
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_TRUE(requests[0].json_body().contains("prompt_cache_key"));
  const json retried = requests[1].json_body();
  EXPECT_FALSE(retried.contains("prompt_cache_key"));
  EXPECT_FALSE(retried.contains("parallel_tool_calls"));
  EXPECT_FALSE(retried.contains("instructions"));
  EXPECT_EQ(retried["input"][0]["role"], "system");
  EXPECT_TRUE(responses_extras_unsupported(p));

  ASSERT_TRUE(send(p, {tool}));
  requests = server_.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_FALSE(requests[2].json_body().contains("prompt_cache_key"));
}

TEST_F(ProtocolFallbackTest, ChatRetriesWithoutStreamOptionsOnlyOnce) {
  server_.script("/v1/chat/completions", {json_error(400, {{"error", {{"message", "Unknown field STREAM_OPTIONS"}}}}),
                                          json_error(400, {{"error", {{"message", "still stream_options"}}}})});
  Provider p = provider("chat-retry");
  p.api_style = types::ApiStyle::chat;
  auto result = send(p);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().status, 400);
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_TRUE(requests[0].json_body().contains("stream_options"));
  EXPECT_FALSE(requests[1].json_body().contains("stream_options"));
}

TEST_F(ProtocolFallbackTest, TruncatedResponsesStreamIsRefused) {
  FakeReply cut;
  cut.chunks = {fake_llm::sse_frame("response.output_text.delta", {{"type", "response.output_text.delta"}, {"delta", "par"}})};
  server_.script("/v1/responses", {cut});
  Provider p = provider("truncated");
  p.api_style = types::ApiStyle::responses;
  auto result = send(p);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().message.starts_with("upstream stream truncated: Responses"));
}

}  // namespace protocol_fallback_test
}  // namespace hadrel::llm
