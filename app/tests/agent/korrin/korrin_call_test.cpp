#include <hadrel_lib/agent/korrin/korrin_call.hpp>

#include <gtest/gtest.h>

#include <fake_llm_server.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <regex>

namespace hadrel::app::agent_korrin {
namespace {

using tolvane::testing::fake_llm::FakeLlmServer;
using tolvane::testing::fake_llm::FakeReply;

constexpr std::string_view kAnswer =
    R"({"answers":{"tool":{"type":"select","choice":"read_file","probability":0.9}},"usage":{"input_tokens":5,"output_tokens":1},"model":"k"})";

FakeReply json_reply(int status, std::string body, std::vector<std::pair<std::string, std::string>> headers = {}) {
  FakeReply reply;
  reply.status = status;
  reply.content_type = "application/json";
  reply.headers = std::move(headers);
  reply.chunks = {std::move(body)};
  return reply;
}

KorrinRequest tool_request(std::string model = "") {
  KorrinRequest request;
  request.model = std::move(model);
  request.state = {{"task", "read the notes"}};
  request.questions.push_back(KorrinQuestion{"tool", "select", "pick", {{"read_file", "reads"}}});
  return request;
}

// A client of the fake server whose waits are recorded instead of slept.
struct ClientFixture {
  FakeLlmServer server;
  std::shared_ptr<std::vector<std::chrono::milliseconds>> waits = std::make_shared<std::vector<std::chrono::milliseconds>>();
  std::shared_ptr<KorrinClient> client = std::make_shared<KorrinClient>();
  ClientFixture() {
    client->model = "korrin-decision-v1";
    client->base_url = server.url("/");
    client->http = make_curl_korrin_http();
    client->wait = [waits = waits](std::chrono::milliseconds d) -> boost::asio::awaitable<void> {
      waits->push_back(d);
      co_return;
    };
  }
};

KorrinDecision decide(std::shared_ptr<const KorrinClient> client, KorrinRequest request, bool independent = true) {
  boost::asio::io_context io;
  auto done = boost::asio::co_spawn(io, korrin_decide(std::move(client), std::move(request), independent),
                                    boost::asio::use_future);
  io.run();
  return done.get();
}

TEST(KorrinCall, SendsThePostWithTheConfiguredModelAndHeaders) {
  ClientFixture f;
  f.client->api_key = " secret ";
  f.client->max_len = 256;
  f.client->header_provider = [] { return KorrinHeaders{{"x-extra", "1"}}; };
  f.server.script("/v1/korrin", {json_reply(200, std::string(kAnswer))});
  auto result = decide(f.client, tool_request("  "));
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(result->answers.at("tool").choice, "read_file");
  EXPECT_EQ(result->model, "k");
  auto requests = f.server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
  EXPECT_EQ(requests[0].header("authorization"), "Bearer secret");
  EXPECT_EQ(requests[0].header("x-extra"), "1");
  EXPECT_FALSE(requests[0].has_header("idempotency-key"));
  EXPECT_FALSE(requests[0].has_header("x-bf-vk"));
  auto body = requests[0].json_body();
  EXPECT_EQ(body["model"], "korrin-decision-v1");
  EXPECT_EQ(body["max_len"], 256);
}

TEST(KorrinCall, GatewayOriginAttemptsShareOneKeyAndCallsDiffer) {
  ClientFixture f;
  f.client->gateway_origin = true;
  f.client->api_key = "k1";
  f.server.script("/v1/korrin", {json_reply(503, "busy"), json_reply(503, "busy"), json_reply(200, std::string(kAnswer)),
                                 json_reply(200, std::string(kAnswer))});
  ASSERT_TRUE(decide(f.client, tool_request()).has_value());
  ASSERT_TRUE(decide(f.client, tool_request()).has_value());
  auto requests = f.server.requests();
  ASSERT_EQ(requests.size(), 4u);
  const std::string key = requests[0].header("idempotency-key");
  EXPECT_TRUE(std::regex_match(key, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}"))) << key;
  EXPECT_EQ(requests[1].header("idempotency-key"), key);
  EXPECT_EQ(requests[2].header("idempotency-key"), key);
  EXPECT_NE(requests[3].header("idempotency-key"), key);
  EXPECT_EQ(requests[0].header("x-bf-vk"), "k1");
}

TEST(KorrinCall, StatusClassificationAndWaits) {
  struct Case {
    std::string name;
    std::vector<FakeReply> replies;
    std::size_t requests;
    std::vector<std::chrono::milliseconds> waits;
    std::optional<std::uint16_t> status;
    bool retryable;
    std::string message;
  };
  using ms = std::chrono::milliseconds;
  const std::vector<Case> cases = {
      {"429 with a long Retry-After waits 5 s then backs off",
       {json_reply(429, "slow down", {{"Retry-After", "120"}}), json_reply(200, std::string(kAnswer))},
       2, {ms(5000), ms(400)}, std::nullopt, false, ""},
      {"429 with a date Retry-After only backs off",
       {json_reply(429, "slow down", {{"Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"}}), json_reply(200, std::string(kAnswer))},
       2, {ms(400)}, std::nullopt, false, ""},
      {"three 503 replies", {json_reply(503, "first"), json_reply(503, "second"), json_reply(503, "third")},
       3, {ms(400), ms(800)}, 503, true, "third"},
      {"502 is final", {json_reply(502, "bad gateway")}, 1, {}, 502, false, "bad gateway"},
      {"401 is final", {json_reply(401, "")}, 1, {}, 401, false, "empty error body"},
      {"undecodable 200", {json_reply(200, "<html>")}, 1, {}, 200, false, "响应 JSON 无法解析: "},
      {"200 without a usable answer", {json_reply(200, R"({"answers":{}})")}, 1, {}, 200, false,
       "korrin 没有合法的独立建议"},
  };
  for (const auto& c : cases) {
    ClientFixture f;
    f.server.script("/v1/korrin", c.replies);
    auto result = decide(f.client, tool_request());
    EXPECT_EQ(f.server.requests().size(), c.requests) << c.name;
    EXPECT_EQ(*f.waits, c.waits) << c.name;
    if (c.message.empty()) {
      EXPECT_TRUE(result.has_value()) << c.name;
      continue;
    }
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error().status, c.status) << c.name;
    EXPECT_EQ(result.error().retryable, c.retryable) << c.name;
    EXPECT_TRUE(result.error().message.starts_with(c.message)) << c.name << ": " << result.error().message;
  }
}

TEST(KorrinCall, RefusedConnectionIsRetriedAsAConnectionFailure) {
  ClientFixture f;
  f.client->base_url = "http://127.0.0.1:1";
  auto result = decide(f.client, tool_request());
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().retryable);
  EXPECT_FALSE(result.error().status.has_value());
  EXPECT_LE(result.error().message.size(), 300u);
  EXPECT_EQ(*f.waits, (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(400), std::chrono::milliseconds(800)}));
}

TEST(KorrinCall, BaseUrlWithV1PathIsNotDoubled) {
  ClientFixture f;
  f.client->base_url = f.server.url("/v1");
  f.server.script("/v1/korrin", {json_reply(200, std::string(kAnswer))});
  EXPECT_TRUE(decide(f.client, tool_request()).has_value());
  ASSERT_EQ(f.server.requests().size(), 1u);
  EXPECT_EQ(f.server.requests()[0].path, "/v1/korrin");
}

class ScriptedHost final : public KorrinHostTransport {
 public:
  boost::asio::awaitable<std::expected<KorrinResponse, KorrinError>> decide(KorrinHostRequest request) override {
    seen.push_back(std::move(request));
    if (never) {
      boost::asio::steady_timer forever(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
      co_await forever.async_wait(boost::asio::use_awaitable);
    }
    if (failure) co_return std::unexpected(*failure);
    KorrinResponse reply;
    reply.answers["tool"] = KorrinAnswer{"select", "read_file", 0.8, {}, {}, {}};
    co_return reply;
  }
  std::vector<KorrinHostRequest> seen;
  std::optional<KorrinError> failure;
  bool never = false;
};

TEST(KorrinCall, HostTransportSendsTheConfiguredModelAndNeverRetries) {
  auto host = std::make_shared<ScriptedHost>();
  auto client = std::make_shared<KorrinClient>();
  client->model = "korrin-decision-v1";
  client->host = host;
  auto answered = decide(client, tool_request("other-model"));
  ASSERT_TRUE(answered.has_value());
  ASSERT_EQ(host->seen.size(), 1u);
  EXPECT_EQ(host->seen[0].model, "korrin-decision-v1");
  EXPECT_EQ(host->seen[0].idempotency_key.size(), 36u);

  host->failure = KorrinError{"busy", 503, true};
  auto failed = decide(client, tool_request());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(host->seen.size(), 2u);
}

TEST(KorrinCall, NoRouteAtAllIsUnavailable) {
  auto client = std::make_shared<KorrinClient>();
  auto result = decide(client, tool_request());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), korrin_transport_unavailable());
}

TEST(KorrinCall, BoundEndsAServiceThatNeverAnswers) {
  auto host = std::make_shared<ScriptedHost>();
  host->never = true;
  auto client = std::make_shared<KorrinClient>();
  client->host = host;
  boost::asio::io_context io;
  auto done = boost::asio::co_spawn(
      io, korrin_decide_within(korrin_decide(client, tool_request(), true), std::chrono::milliseconds(20)),
      boost::asio::use_future);
  io.run();
  EXPECT_FALSE(done.get().has_value());

  host->never = false;
  boost::asio::io_context again;
  auto answered = boost::asio::co_spawn(again, korrin_decide_within(korrin_decide(client, tool_request(), true)),
                                        boost::asio::use_future);
  again.run();
  auto result = answered.get();
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->has_value());
}

TEST(KorrinCall, BoundCancelsAStalledHttpTransfer) {
  ClientFixture f;
  FakeReply stalled = json_reply(200, "");
  stalled.chunks = {};
  stalled.stall = true;
  stalled.stall_limit = std::chrono::milliseconds(5000);
  f.server.script("/v1/korrin", {stalled});
  boost::asio::io_context io;
  auto done = boost::asio::co_spawn(
      io, korrin_decide_within(korrin_decide(f.client, tool_request(), true), std::chrono::milliseconds(100)),
      boost::asio::use_future);
  io.run();
  EXPECT_FALSE(done.get().has_value());
}

}  // namespace
}  // namespace hadrel::app::agent_korrin
