// Whole model calls against a loopback provider that streams Anthropic events.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include <hadrel_llm/attempt_diagnostics.hpp>
#include <hadrel_llm/llm_client.hpp>

#include <httplib.h>

#include <fake_llm_server.hpp>

#include "anthropic_transcripts.hpp"
#include <scoped_env.hpp>

namespace fake_llm = tolvane::testing::fake_llm;

namespace hadrel::llm {
namespace {

using nlohmann::json;
using fake_llm::FakeLlmServer;
using fake_llm::FakeReply;
namespace at = anthropic_transcripts;

using ScopedEnv = tolvane::testing::ScopedEnv;

class LlmClientTest : public ::testing::Test {
 protected:
  FakeLlmServer server;
  std::vector<LlmStreamEvent> events;
  LlmEventSink sink = [this](LlmStreamEvent e) { events.push_back(std::move(e)); };

  Provider anthropic_provider(std::string host = "127.0.0.1") {
    Provider p;
    p.id = "test-anthropic";
    p.name = "Test";
    p.base_url = server.url("/anthropic/v1", host);
    p.api_key = "test-secret-key-0123";
    p.model = "claude-x";
    p.api_style = types::ApiStyle::anthropic;
    return p;
  }

  LlmRequest request_for(Provider p) {
    LlmRequest r;
    r.provider = std::move(p);
    r.messages = {llm_message_new("user", "hi")};
    return r;
  }

  static FakeReply stream(std::vector<std::string> chunks) {
    FakeReply reply;
    reply.chunks = std::move(chunks);
    return reply;
  }

  std::expected<LlmCompletion, LlmCallError> call(LlmRequest request) {
    auto client = build_llm_http_client();
    return client->complete(std::move(request), sink);
  }
};

TEST_F(LlmClientTest, StreamsThinkingTextAndToolCallEndToEnd) {
  server.script("/anthropic/v1/messages", {stream(at::thinking_text_and_tool_call())});
  auto request = request_for(anthropic_provider());
  request.headers = {{"X-Trace", "t1"}};
  request.tools = {{"function", "read", "Read a file", json{{"type", "object"}}, std::nullopt}};
  request.trace = std::make_shared<LlmTraceBuffer>();
  auto trace = request.trace;
  auto result = call(std::move(request));
  ASSERT_TRUE(result) << result.error().message << " " << result.error().detail.value_or("");
  EXPECT_EQ(result->text, "Hello");
  ASSERT_EQ(result->tool_calls.size(), 1u);
  EXPECT_EQ(result->tool_calls[0].arguments, R"({"path":"a"})");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), LlmStreamEvent(Finished{"tool_calls"}));

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& sent = requests[0];
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.path, "/anthropic/v1/messages");
  EXPECT_EQ(sent.header("content-type"), "application/json");
  EXPECT_EQ(sent.header("accept"), "text/event-stream");
  EXPECT_EQ(sent.header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(sent.header("x-api-key"), "test-secret-key-0123");
  EXPECT_EQ(sent.header("x-trace"), "t1");
  EXPECT_TRUE(sent.header("x-request-id").starts_with("hd-http-"));
  const json body = sent.json_body();
  EXPECT_EQ(body["model"], "claude-x");
  EXPECT_EQ(body["stream"], true);
  EXPECT_EQ(body["tools"][0]["name"], "read");
  EXPECT_EQ(sent.body, body.dump());  // compact, keys sorted

  std::lock_guard lock(trace->mutex);
  ASSERT_EQ(trace->attempts.size(), 1u);
  EXPECT_EQ(trace->attempts[0]["exitReason"], "completed");
  EXPECT_EQ(trace->attempts[0]["httpStatus"], 200);
  EXPECT_EQ(trace->attempts[0]["partialOutput"], true);
  EXPECT_EQ(trace->attempts[0].dump().find("test-secret-key"), std::string::npos);
}

TEST_F(LlmClientTest, HttpErrorsAreClassifiedWithAttempts) {
  FakeReply unauthorized;
  unauthorized.status = 401;
  unauthorized.content_type = "application/json";
  unauthorized.headers = {{"request-id", "req_401"}};
  unauthorized.chunks = {R"({"type":"error","error":{"type":"authentication_error","message":"invalid x-api-key"}})"};
  server.script("/anthropic/v1/messages", {unauthorized});
  auto result = call(request_for(anthropic_provider()));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, "provider_auth");
  EXPECT_FALSE(result.error().retryable);
  ASSERT_EQ(result.error().http_attempts.size(), 1u);
  EXPECT_EQ(result.error().http_attempts[0]["exitReason"], "http_error");
  EXPECT_EQ(result.error().http_attempts[0]["serverRequestId"], "req_401");
  ASSERT_TRUE(result.error().detail);
  EXPECT_NE(result.error().detail->find("invalid x-api-key"), std::string::npos);
  EXPECT_EQ(result.error().detail->find("test-secret-key"), std::string::npos);
}

TEST_F(LlmClientTest, OverloadWithRetryAfterAndPlainTextBody) {
  FakeReply busy;
  busy.status = 529;
  busy.content_type = "text/plain";
  busy.headers = {{"retry-after", "2"}};
  busy.chunks = {"upstream\x01 overloaded"};
  server.script("/anthropic/v1/messages", {busy});
  auto result = call(request_for(anthropic_provider()));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, "overload");
  EXPECT_EQ(result.error().retry_after_ms, 2000u);
}

TEST_F(LlmClientTest, TruncatedAndOutOfOrderStreamsAreRefused) {
  std::vector<std::string> truncated = at::plain_text("partial");
  truncated.pop_back();  // no message_stop
  server.script("/anthropic/v1/messages", {stream(truncated)});
  auto result = call(request_for(anthropic_provider()));
  ASSERT_FALSE(result);
  ASSERT_TRUE(result.error().detail);
  EXPECT_NE(result.error().detail->find("upstream stream truncated: Anthropic 缺少 message_stop"), std::string::npos);
  for (const auto& e : events) EXPECT_FALSE(std::holds_alternative<Finished>(e));

  server.script("/anthropic/v1/messages",
                {stream({at::message_start(), at::block_delta(0, {{"type", "text_delta"}, {"text", "x"}})})});
  auto disordered = call(request_for(anthropic_provider()));
  ASSERT_FALSE(disordered);
  EXPECT_NE(disordered.error().detail->find("content block 未开始或已结束"), std::string::npos);
}

TEST_F(LlmClientTest, StalledStreamEndsWithIdleTimeout) {
  ScopedEnv idle("HADREL_LLM_STREAM_IDLE_MS", "300");
  FakeReply stall = stream({at::message_start(), at::ping()});
  stall.stall = true;
  server.script("/anthropic/v1/messages", {stall});
  auto result = call(request_for(anthropic_provider()));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, "idle_timeout");
  ASSERT_EQ(result.error().http_attempts.size(), 1u);
  EXPECT_EQ(result.error().http_attempts[0]["exitReason"], "stream_idle_timeout");
  EXPECT_EQ(result.error().http_attempts[0]["timeoutPhase"], "stream_idle");
  EXPECT_EQ(result.error().http_attempts[0]["streamIdleMs"], 300);
}

TEST_F(LlmClientTest, CancellationStopsTheStreamAndTheTransfer) {
  FakeReply stall = stream({at::message_start(), at::block_start(0, {{"type", "text"}, {"text", ""}}),
                            at::block_delta(0, {{"type", "text_delta"}, {"text", "so far"}})});
  stall.stall = true;
  server.script("/anthropic/v1/messages", {stall});
  auto request = request_for(anthropic_provider());
  util::CancellationToken token = request.cancel;
  sink = [&](LlmStreamEvent e) {
    if (std::holds_alternative<TextDelta>(e)) token.cancel();
    events.push_back(std::move(e));
  };
  auto result = call(std::move(request));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, "aborted");
  EXPECT_EQ(result.error().http_attempts[0]["exitReason"], "cancelled");
  EXPECT_EQ(result.error().http_attempts[0]["cancelSource"], "caller_token");
  // The server sees the connection go away well before its stall limit.
  for (int i = 0; i < 200 && server.client_departures() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(server.client_departures(), 1);
}

TEST_F(LlmClientTest, RedirectToAnotherHostDropsCredentials) {
  FakeReply moved;
  moved.status = 307;
  moved.content_type = "text/plain";
  moved.headers = {{"Location", server.url("/moved/v1/messages", "localhost")}};
  server.script("/anthropic/v1/messages", {moved});
  server.script("/moved/v1/messages", {stream(at::plain_text("moved"))});
  auto result = call(request_for(anthropic_provider()));
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->text, "moved");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("x-api-key"), "test-secret-key-0123");
  EXPECT_FALSE(requests[1].has_header("x-api-key"));
  EXPECT_FALSE(requests[1].has_header("authorization"));
  EXPECT_EQ(requests[1].json_body(), requests[0].json_body());
}

// One client keeps its providers' endpoints: a provider whose base URL changed
// between calls is sent to its new endpoint.
TEST_F(LlmClientTest, OneClientFollowsAChangedBaseUrl) {
  server.script("/anthropic/v1/messages", {stream(at::plain_text("first")), stream(at::plain_text("third"))});
  server.script("/elsewhere/v2/messages", {stream(at::plain_text("second"))});
  auto client = build_llm_http_client();
  Provider provider = anthropic_provider();
  for (const auto& [base, text] : {std::pair<std::string, std::string>{server.url("/anthropic/v1"), "first"},
                                   {server.url("/elsewhere/v2"), "second"},
                                   {server.url("/anthropic/v1"), "third"}}) {
    provider.base_url = base;
    auto result = client->complete(request_for(provider), sink);
    ASSERT_TRUE(result) << base << ": " << result.error().message;
    EXPECT_EQ(result->text, text);
  }
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].path, "/anthropic/v1/messages");
  EXPECT_EQ(requests[1].path, "/elsewhere/v2/messages");
  EXPECT_EQ(requests[2].path, "/anthropic/v1/messages");
  EXPECT_EQ(requests[2].body, requests[0].body);
}

TEST_F(LlmClientTest, RedirectOnTheSameHostKeepsCredentials) {
  FakeReply moved;
  moved.status = 308;
  moved.content_type = "text/plain";
  moved.headers = {{"Location", "/moved/v1/messages"}};
  server.script("/anthropic/v1/messages", {moved});
  server.script("/moved/v1/messages", {stream(at::plain_text("ok"))});
  ASSERT_TRUE(call(request_for(anthropic_provider())));
  EXPECT_EQ(server.requests().at(1).header("x-api-key"), "test-secret-key-0123");
}

TEST_F(LlmClientTest, ConnectionRefused) {
  Provider p = anthropic_provider();
  p.base_url = "http://127.0.0.1:1/v1";
  auto result = call(request_for(p));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, "network");
  ASSERT_EQ(result.error().http_attempts.size(), 1u);
  EXPECT_EQ(result.error().http_attempts[0]["exitReason"], "connect_error");
  EXPECT_EQ(result.error().http_attempts[0]["ioErrorKind"], "ConnectionRefused");
}

TEST_F(LlmClientTest, NoResponseHeadersInTimeGivesTheHeaderTimeout) {
  ScopedEnv header("HADREL_LLM_REQUEST_HEADER_TIMEOUT_MS", "200");
  server.script("/slow/v1/messages", {stream({})});
  // A listening socket that never answers: accept nothing, send nothing.
  httplib::Server silent;
  silent.Post(".*", [](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    res.set_content("{}", "application/json");
  });
  const int port = silent.bind_to_any_port("127.0.0.1");
  std::thread t([&] { silent.listen_after_bind(); });
  Provider p = anthropic_provider();
  p.base_url = "http://127.0.0.1:" + std::to_string(port) + "/v1";
  auto result = call(request_for(p));
  silent.stop();
  t.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, "idle_timeout");
  EXPECT_EQ(result.error().http_attempts.at(0)["exitReason"], "request_header_timeout");
  ASSERT_TRUE(result.error().detail);
  EXPECT_NE(result.error().detail->find("发送至收到响应头超过 200 毫秒"), std::string::npos);
}

// A Responses endpoint that answers 404 without an error code: the endpoint
// does not speak the protocol.
UpstreamResult<LlmCompletion> responses_not_spoken(const ProtocolCall&) {
  open_http_attempt({}, LlmTimeouts{}, "responses");
  return std::unexpected(UpstreamError{"HTTP 404", json{{"status", 404}, {"request_id", nullptr}, {"phase", "http"}}, 404});
}

TEST_F(LlmClientTest, AutoProviderFallsBackAndRemembersTheWorkingProtocol) {
  FakeReply not_found;
  not_found.status = 404;
  not_found.content_type = "text/plain";
  not_found.chunks = {"no such endpoint"};
  server.script("/gw/v1/chat/completions", {not_found});
  server.script("/gw/v1/messages", {stream(at::plain_text("via messages"))});
  Provider p = anthropic_provider();
  p.id = "auto-fallback";
  p.base_url = server.url("/gw/v1");
  p.api_style = types::ApiStyle::auto_;
  ProtocolRunners runners = default_protocol_runners();
  int responses_calls = 0;
  runners.responses = [&](const ProtocolCall& c) {
    ++responses_calls;
    return responses_not_spoken(c);
  };
  auto client = std::make_shared<LlmHttpClient>(HttpClientConfig{}, runners);
  auto result = client->complete(request_for(p), sink);
  ASSERT_TRUE(result) << result.error().message << " " << result.error().detail.value_or("");
  EXPECT_EQ(result->text, "via messages");
  EXPECT_EQ(responses_calls, 1);
  EXPECT_EQ(candidate_protocols(p), (std::vector<std::uint8_t>{3, 1, 2}));
  Provider other_key = p;
  other_key.api_key = "another";
  EXPECT_EQ(candidate_protocols(other_key), (std::vector<std::uint8_t>{1, 2, 3}));

  // The next call goes straight to the remembered protocol.
  auto again = client->complete(request_for(p), sink);
  ASSERT_TRUE(again);
  EXPECT_EQ(responses_calls, 1);
}

TEST_F(LlmClientTest, FallbackAttemptsAreListedAndMarked) {
  FakeReply unauthorized;
  unauthorized.status = 401;
  unauthorized.content_type = "application/json";
  unauthorized.chunks = {R"({"error":{"message":"no"}})"};
  server.script("/gw2/v1/chat/completions", {unauthorized});
  Provider p = anthropic_provider();
  p.id = "auto-401";
  p.base_url = server.url("/gw2/v1");
  p.api_style = types::ApiStyle::auto_;
  ProtocolRunners runners = default_protocol_runners();
  runners.responses = responses_not_spoken;
  auto client = std::make_shared<LlmHttpClient>(HttpClientConfig{}, runners);
  auto result = client->complete(request_for(p), sink);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, "provider_auth");
  ASSERT_EQ(result.error().http_attempts.size(), 2u);
  EXPECT_EQ(result.error().http_attempts[0]["exitReason"], "protocol_retry");
  EXPECT_EQ(result.error().http_attempts[1]["exitReason"], "http_error");
  EXPECT_EQ(result.error().http_attempts[0]["llmAttemptId"], result.error().http_attempts[1]["llmAttemptId"]);
  // A 401 is never a reason to try the next protocol.
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(LlmClientTest, FixedStyleNeverFallsBack) {
  Provider p = anthropic_provider();
  p.api_style = types::ApiStyle::responses;
  ProtocolRunners runners = default_protocol_runners();
  runners.responses = responses_not_spoken;
  auto client = std::make_shared<LlmHttpClient>(HttpClientConfig{}, runners);
  auto result = client->complete(request_for(p), sink);
  ASSERT_FALSE(result);
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(LlmClientTest, BrantleProviderAlwaysUsesResponses) {
  Provider p = anthropic_provider();
  p.id = "brantle";
  p.api_style = types::ApiStyle::anthropic;
  ProtocolRunners runners = default_protocol_runners();
  int responses_calls = 0;
  runners.responses = [&](const ProtocolCall& c) {
    ++responses_calls;
    return responses_not_spoken(c);
  };
  auto client = std::make_shared<LlmHttpClient>(HttpClientConfig{}, runners);
  EXPECT_FALSE(client->complete(request_for(p), sink));
  EXPECT_EQ(responses_calls, 1);
  EXPECT_TRUE(server.requests().empty());
}

TEST(LlmClientUnit, CandidateProtocols) {
  Provider p;
  p.id = "x";
  p.api_key = "k";
  p.model = "m";
  p.api_style = types::ApiStyle::chat;
  p.base_url = "https://llm.example.test/v1";
  EXPECT_EQ(candidate_protocols(p), (std::vector<std::uint8_t>{2}));
  p.api_style = types::ApiStyle::auto_;
  EXPECT_EQ(candidate_protocols(p), (std::vector<std::uint8_t>{1, 2, 3}));
  for (const char* anthropic_url : {"https://api.anthropic.com", "https://llm.example.test/v1/messages/",
                                    "https://llm.example.test/anthropic/v1"}) {
    p.base_url = anthropic_url;
    EXPECT_EQ(candidate_protocols(p), (std::vector<std::uint8_t>{3})) << anthropic_url;
  }
}

TEST(LlmClientUnit, EndpointKeyAndMemoryCapacity) {
  Provider p;
  p.id = "id";
  p.base_url = " https://h.test/v1// ";
  p.model = " m ";
  p.api_key = "";
  EXPECT_EQ(provider_endpoint_key(p), "id|https://h.test/v1|m|cbf29ce484222325");
  for (int i = 0; i < 1100; ++i) {
    Provider q = p;
    q.id = "mem-" + std::to_string(i);
    remember_protocol(q, 2);
  }
  EXPECT_LE(remembered_protocol_count(), 1024u);
  for (int i = static_cast<int>(remembered_protocol_count()); i < 1024; ++i) {
    Provider q = p;
    q.id = "fill-" + std::to_string(i);
    remember_protocol(q, 2);
  }
  EXPECT_EQ(remembered_protocol_count(), 1024u);
  Provider last = p;
  last.id = "one-more";
  remember_protocol(last, 1);
  EXPECT_EQ(remembered_protocol_count(), 1u);
}

TEST(LlmClientUnit, CheckCancelled) {
  auto client = build_llm_http_client();
  LlmRequest r;
  EXPECT_FALSE(client->check_cancelled(r));
  r.cancel.cancel();
  auto e = client->check_cancelled(r);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind, "cancelled");
  EXPECT_EQ(e->message, "已中止");
  EXPECT_TRUE(e->http_attempts.empty());
}

}  // namespace
}  // namespace hadrel::llm
