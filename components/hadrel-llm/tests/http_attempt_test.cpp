#include <gtest/gtest.h>

#include <cstdlib>

#include <hadrel_llm/attempt_diagnostics.hpp>
#include <hadrel_device/proxy_setting.hpp>
#include <hadrel_llm/http_attempt.hpp>
#include <hadrel_llm/llm_client.hpp>
#include <hadrel_llm/sse_decoder.hpp>

#include <fake_llm_server.hpp>

namespace fake_llm = tolvane::testing::fake_llm;

namespace hadrel::llm {
namespace {

using nlohmann::json;

TEST(LlmTimeoutsEnv, RangeRules) {
  struct Case {
    const char* value;
    std::uint64_t expected;
  };
  const std::vector<Case> cases = {{"0", 90000},       {"-5", 90000},     {"5000ms", 90000},     {"1800001", 90000},
                                   {"", 90000},        {" +120000 ", 120000}, {"1800000", 1800000}};
  for (const auto& c : cases) {
    setenv(kStreamIdleEnv, c.value, 1);
    EXPECT_EQ(llm_timeouts_for_provider(Provider{}).stream_idle_ms, c.expected) << c.value;
  }
  unsetenv(kStreamIdleEnv);
}

TEST(LlmTimeoutsEnv, CallTimeLimitCapsIdleAndHeader) {
  {
    CallTimeLimitScope limit(CallTimeLimit{10, 0});
    const LlmTimeouts t = llm_timeouts_for_provider(Provider{});
    EXPECT_EQ(t.stream_idle_ms, 10000u);
    EXPECT_EQ(t.request_header_timeout_ms, 10000u);
    EXPECT_EQ(t.connect_timeout_ms, 30000u);
  }
  CallTimeLimitScope limit(CallTimeLimit{60, 0});
  const LlmTimeouts t = llm_timeouts_for_provider(Provider{});
  EXPECT_EQ(t.stream_idle_ms, 60000u);
  EXPECT_EQ(t.request_header_timeout_ms, 30000u);
}

TEST(TimeoutErrors, TextsAndDetails) {
  const UpstreamError header = timeout_error("send_response_headers", 30000);
  EXPECT_EQ(header.message, "LLM request header timeout: 发送至收到响应头超过 30000 毫秒，请检查网络或稍后重试。");
  EXPECT_EQ(*header.details, (json{{"timeoutPhase", "send_response_headers"}, {"exitReason", "request_header_timeout"}, {"timeoutMs", 30000}}));
  const UpstreamError idle = timeout_error("stream_idle", 90000);
  EXPECT_EQ(idle.message, "stream idle timeout: 流式响应超过 90000 毫秒没有有效模型进展，连接已断开。");
  EXPECT_EQ((*idle.details)["exitReason"], "stream_idle_timeout");
  StreamWatchdog expired;
  expired.total_deadline = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  expired.stream_max_ms = 1800000;
  const UpstreamError total = stream_timeout_error(expired);
  EXPECT_EQ(total.message, "stream idle timeout: 单次流式响应总时长超过 1800000 毫秒，连接已断开。");
  EXPECT_EQ((*total.details)["timeoutPhase"], "stream_total");
  EXPECT_EQ(tool_arguments_incomplete_error("m").details, (json{{"code", "tool_arguments_incomplete"}}));
}

TEST(RetryAfter, SecondsDatesAndWords) {
  const auto with = [](std::string value) {
    HttpResponseHead head;
    head.headers = {{"retry-after", std::move(value)}};
    return parse_retry_after(head);
  };
  EXPECT_EQ(with("2"), 2000u);
  EXPECT_EQ(with("120"), 15000u);
  EXPECT_EQ(with("99999999999999999999999"), 15000u);
  EXPECT_EQ(with("Wed, 21 Oct 2015 07:28:00 GMT"), 0u);
  EXPECT_EQ(with("soon"), std::nullopt);
  EXPECT_EQ(parse_retry_after(HttpResponseHead{}), std::nullopt);
  EXPECT_EQ((*attach_retry_after(UpstreamError::make("x"), 60000).details)["retryAfterMs"], 15000);
  EXPECT_FALSE(attach_retry_after(UpstreamError::make("x"), std::nullopt).details);
}

TEST(HttpStatusError, JsonAndPlainBodies) {
  const UpstreamError parsed = http_status_error(401, "fallback", R"({"error":{"message":"bad key","type":"authentication_error"}})", std::nullopt);
  EXPECT_EQ(parsed.message, "bad key");
  EXPECT_EQ(parsed.status, 401);
  EXPECT_EQ((*parsed.details)["phase"], "http");
  const UpstreamError plain = http_status_error(502, "Bad gateway", "<html>oops</html>", std::nullopt);
  EXPECT_EQ(plain.message, "Bad gateway");
  EXPECT_EQ(*plain.details, (json{{"status", 502}, {"request_id", nullptr}, {"phase", "http"}}));
  EXPECT_EQ(body_error_message(R"({"error":"plain"})"), "plain");
  EXPECT_EQ(body_error_message(R"({"error":{"message":"m"}})"), "m");
  EXPECT_EQ(body_error_message("text"), std::nullopt);
}

TEST(JsonContentType, MediaTypes) {
  const auto is_json = [](std::string value) {
    HttpResponseHead head;
    head.headers = {{"content-type", std::move(value)}};
    return is_json_content_type(head);
  };
  EXPECT_TRUE(is_json("Application/JSON"));
  EXPECT_TRUE(is_json("application/problem+json; charset=utf-8"));
  EXPECT_FALSE(is_json("text/event-stream"));
  EXPECT_FALSE(is_json("text/plain"));
  EXPECT_FALSE(is_json_content_type(HttpResponseHead{}));
}

class HttpAttemptServerTest : public ::testing::Test {
 protected:
  fake_llm::FakeLlmServer server;
  std::shared_ptr<AttemptCollector> collector = std::make_shared<AttemptCollector>();
  AttemptCollectorScope scope{collector};
  util::CancellationToken cancel;

  UpstreamResult<HttpAttemptResponse> send(const std::string& path) {
    open_http_attempt({}, LlmTimeouts{}, "chat");
    HttpRequest request;
    request.url = server.url(path);
    request.body = "{}";
    request.headers = {{"Content-Type", "application/json"}};
    return send_http_attempt(HttpClientConfig{}, std::move(request), LlmTimeouts{}, cancel);
  }
};

TEST_F(HttpAttemptServerTest, BoundedBodyLimit) {
  fake_llm::FakeReply big;
  big.status = 500;
  big.content_type = "text/plain";
  big.chunks = {std::string(kMaxResponseBodyBytes, 'x'), "y"};
  fake_llm::FakeReply exact = big;
  exact.chunks = {std::string(kMaxResponseBodyBytes, 'x')};
  server.script("/big", {big});
  server.script("/exact", {exact});
  auto response = send("/big");
  ASSERT_TRUE(response);
  auto body = read_bounded_body(*response, cancel);
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().message, "LLM_STREAM_RESOURCE_LIMIT: response body byte budget exceeded");
  EXPECT_EQ((*body.error().details)["code"], "response_body_limit");
  EXPECT_EQ((*body.error().details)["phase"], "response_body");
  EXPECT_EQ((*body.error().details)["status"], 500);
  EXPECT_EQ(body.error().status, 500);
  auto exact_response = send("/exact");
  ASSERT_TRUE(exact_response);
  auto exact_body = read_bounded_body(*exact_response, cancel);
  ASSERT_TRUE(exact_body);
  EXPECT_EQ(exact_body->size(), kMaxResponseBodyBytes);
}

TEST_F(HttpAttemptServerTest, JsonAnswerWhereAStreamWasExpected) {
  fake_llm::FakeReply error_json;
  error_json.content_type = "application/json";
  error_json.chunks = {R"({"error":{"message":"x"}})"};
  fake_llm::FakeReply plain_json = error_json;
  plain_json.chunks = {R"({"ok":true})"};
  server.script("/err", {error_json});
  server.script("/ok", {plain_json});
  auto r1 = send("/err");
  ASSERT_TRUE(r1);
  ASSERT_TRUE(is_json_content_type(r1->head));
  const UpstreamError e1 = json_answer_error(*r1, cancel);
  EXPECT_EQ(e1.message, "x");
  EXPECT_EQ((*e1.details)["phase"], "json_body");
  auto r2 = send("/ok");
  ASSERT_TRUE(r2);
  const UpstreamError e2 = json_answer_error(*r2, cancel);
  EXPECT_EQ((*e2.details)["code"], "unexpected_response_format");
}

TEST_F(HttpAttemptServerTest, KeepAliveCommentsDoNotCountAsProgress) {
  setenv(kStreamIdleEnv, "300", 1);
  fake_llm::FakeReply comments;
  for (int i = 0; i < 40; ++i) comments.chunks.push_back(": keep-alive\n\n");
  comments.chunk_delay = std::chrono::milliseconds(50);
  server.script("/comments", {comments});
  open_http_attempt({}, LlmTimeouts{}, "chat");
  HttpRequest request;
  request.url = server.url("/comments");
  auto response = send_http_attempt(HttpClientConfig{}, std::move(request), llm_timeouts_for_provider(Provider{}), cancel);
  unsetenv(kStreamIdleEnv);
  ASSERT_TRUE(response);
  ChunkWait wait;
  std::uint64_t bytes = 0;
  do {
    wait = next_stream_chunk(*response->body, *response->watchdog, cancel);
    bytes += wait.bytes.size();
  } while (wait.kind == ChunkWait::Kind::chunk);
  EXPECT_EQ(wait.kind, ChunkWait::Kind::timed_out);
  EXPECT_GT(bytes, 0u);
  EXPECT_EQ((*stream_timeout_error(*response->watchdog).details)["timeoutMs"], 300);
}

// Sets an environment variable (or removes it) for one scope.
class EnvOverride {
 public:
  EnvOverride(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~EnvOverride() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  EnvOverride(const EnvOverride&) = delete;
  EnvOverride& operator=(const EnvOverride&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A proxy receives the request line with the whole target URL; the fake
// server records it as the path, which tells a proxied request apart.
TEST_F(HttpAttemptServerTest, ModelCallsFollowTheConfiguredProxySetting) {
  const EnvOverride no_proxy("no_proxy", nullptr);
  const EnvOverride no_proxy_upper("NO_PROXY", nullptr);
  const EnvOverride env_proxy("http_proxy", server.url().c_str());
  fake_llm::FakeReply ok;
  ok.content_type = "application/json";
  ok.chunks = {R"({"ok":true})"};
  const std::string remote = "http://llm.invalid/v1/ok";
  server.script(remote, {ok});
  server.script(server.url("/v1/ok"), {ok});
  server.script("/v1/ok", {ok});
  const auto path_through = [&](const std::string& url) {
    HttpRequest request;
    request.url = url;
    request.body = "{}";
    auto response = send_http_attempt(build_llm_http_client()->config(), std::move(request), LlmTimeouts{}, cancel);
    EXPECT_TRUE(response) << response.error().message;
    return server.requests().back().path;
  };

  device::set_proxy_setting({"custom", "127.0.0.1:" + std::to_string(server.port())});
  EXPECT_EQ(path_through(remote), remote);
  device::set_proxy_setting({"direct", ""});
  EXPECT_EQ(path_through(server.url("/v1/ok")), "/v1/ok");
  device::set_proxy_setting({"system", ""});
  EXPECT_EQ(path_through(server.url("/v1/ok")), server.url("/v1/ok"));
  device::set_proxy_setting({});
}

}  // namespace
}  // namespace hadrel::llm
