// The maker's model gateway: endpoints and their loopback override, provider and
// URL recognition, gateway headers and time-outs, and quota details of refusals.
#include <gtest/gtest.h>

#include <cstdlib>

#include <hadrel_llm/attempt_diagnostics.hpp>
#include <hadrel_llm/gateway.hpp>
#include <hadrel_llm/http_attempt.hpp>
#include <hadrel_llm/llm_client.hpp>
#include <hadrel_llm/request_helpers.hpp>
#include <hadrel_llm/upstream_error.hpp>
#include <hadrel_types/edition.hpp>

#include <fake_llm_server.hpp>

namespace fake_llm = tolvane::testing::fake_llm;

namespace hadrel::llm {
namespace gateway_test_detail {

using nlohmann::json;

// Sets (or, with nullptr, unsets) an environment variable for the guard's lifetime.
class GatewayEnvGuard {
 public:
  GatewayEnvGuard(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) setenv(name, value, 1);
    else unsetenv(name);
  }
  ~GatewayEnvGuard() {
    if (old_) setenv(name_, old_->c_str(), 1);
    else unsetenv(name_);
  }
  GatewayEnvGuard(const GatewayEnvGuard&) = delete;
  GatewayEnvGuard& operator=(const GatewayEnvGuard&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

constexpr const char* kBuiltinResponses = "https://api.tolvane.app/velmora/v1/responses";

Provider gateway_provider() {
  Provider p;
  p.id = "tolvane-velmora";
  p.api_style = types::ApiStyle::responses;
  p.base_url = " https://api.tolvane.app/velmora/api/v2/tolvane/client/gateway/v1/ ";
  p.api_key = "vk-secret-0001";
  p.model = "gpt-5";
  return p;
}

TEST(GatewayEndpoints, BuiltInUrls) {
  EXPECT_EQ(velmora_builtin_base_url(), "https://api.tolvane.app/velmora/v1");
  EXPECT_EQ(velmora_client_gateway_url(), "https://api.tolvane.app/velmora/api/v2/tolvane/client/gateway/v1");
  // This build is the international edition.
  EXPECT_EQ(velmora_gateway_base_url(), velmora_client_gateway_url());
}

TEST(GatewayEndpoints, LoopbackOverrideOfTheResponsesUrl) {
  struct Case {
    const char* value;  // nullptr: unset
    std::string expected;
  };
  const std::vector<Case> cases = {
      {nullptr, kBuiltinResponses},
      {"http://127.0.0.1:8787/gw/", "http://127.0.0.1:8787/gw/responses"},
      {" http://LOCALHOST:9000// ", "http://LOCALHOST:9000/responses"},
      {"http://localhost", "http://localhost/responses"},
      {"http://example.com:8787", kBuiltinResponses},
      {"https://127.0.0.1:8787", kBuiltinResponses},
      {"http://127.0.0.1:99999", kBuiltinResponses},
      {"http://127.0.0.1:8a", kBuiltinResponses},
      {"http://user@127.0.0.1:8787", kBuiltinResponses},
      {"http://127.0.0.1\\evil", kBuiltinResponses},
      {"", kBuiltinResponses},
  };
  for (const auto& c : cases) {
    GatewayEnvGuard env(types::kLlmGatewayBaseEnv, c.value);
    EXPECT_EQ(gateway_responses_url(), c.expected) << (c.value ? c.value : "(unset)");
  }
}

TEST(GatewayEndpoints, OfficialGatewayUrl) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {kBuiltinResponses, true},
      {"https://api.tolvane.app:443/velmora/v1/responses", true},
      {"https://API.Tolvane.app/velmora/v1/responses", true},
      {"http://api.tolvane.app/velmora/v1/responses", false},
      {"https://api.tolvane.app/velmora/v1", false},
      {"https://api.tolvane.app/velmora/v1/responses/extra", false},
      {"https://api.tolvane.app:8443/velmora/v1/responses", false},
      {"https://api.tolvane.app/velmora/api/v2/tolvane/client/gateway/v1/responses", false},
      {"https://other.example/velmora/v1/responses", false},
      {"http://127.0.0.1:8787/velmora/v1/responses", false},
      {"not a url", false},
  };
  for (const auto& [url, expected] : cases) EXPECT_EQ(is_official_gateway_url(url), expected) << url;
  // The loopback override is never official.
  GatewayEnvGuard env(types::kLlmGatewayBaseEnv, "http://127.0.0.1:8787/velmora/v1");
  EXPECT_FALSE(is_official_gateway_url(gateway_responses_url()));
}

TEST(GatewayProvider, Recognition) {
  EXPECT_TRUE(is_velmora_provider_id(" tolvane-velmora\n"));
  EXPECT_FALSE(is_velmora_provider_id("Tolvane-Velmora"));
  EXPECT_FALSE(is_velmora_provider_id("tolvane-velmora-2"));

  EXPECT_TRUE(is_product_gateway_provider(gateway_provider()));
  struct Case {
    const char* what;
    void (*change)(Provider&);
  };
  const std::vector<Case> refused = {
      {"preset id", [](Provider& p) { p.preset_id = "openai"; }},
      {"padded id", [](Provider& p) { p.id = " tolvane-velmora"; }},
      {"chat style", [](Provider& p) { p.api_style = types::ApiStyle::chat; }},
      {"auto style", [](Provider& p) { p.api_style = types::ApiStyle::auto_; }},
      {"gateway base", [](Provider& p) { p.base_url = "https://api.tolvane.app/velmora/v1"; }},
      {"other host", [](Provider& p) { p.base_url = "https://x.example/velmora/api/v2/tolvane/client/gateway/v1"; }},
  };
  for (const auto& c : refused) {
    Provider p = gateway_provider();
    c.change(p);
    EXPECT_FALSE(is_product_gateway_provider(p)) << c.what;
  }
}

TEST(GatewayHeaders, FourHeadersInOrder) {
  const HeaderList headers = velmora_gateway_headers("vk-secret-0001", "idem-42", std::string(" zh "));
  const HeaderList expected = {{"x-bf-vk", "vk-secret-0001"},
                               {"Idempotency-Key", "idem-42"},
                               {"X-T-Language", "zh"},
                               {"X-T-Version", "0.2.17"}};
  EXPECT_EQ(headers, expected);
  // The gateway key is a credential header: dropped on a redirect to another host.
  EXPECT_TRUE(is_credential_header(headers[0].first));
}

TEST(GatewayHeaders, LanguageFromHintOrSystem) {
  GatewayEnvGuard all("LC_ALL", nullptr);
  GatewayEnvGuard messages("LC_MESSAGES", nullptr);
  struct Case {
    std::optional<std::string> hint;
    const char* lang;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {std::string("ja"), "zh_CN.UTF-8", "ja"},
      {std::string("   "), "zh_CN.UTF-8", "zh"},
      {std::nullopt, "de-DE", "de"},
      {std::nullopt, "C", "en"},
      {std::nullopt, nullptr, "en"},
      {std::string("bad\nvalue"), "fr_FR", "fr"},
  };
  for (const auto& c : cases) {
    GatewayEnvGuard lang("LANG", c.lang);
    EXPECT_EQ(client_language_code(c.hint), c.expected) << c.hint.value_or("(none)");
  }
}

TEST(GatewayTimeouts, GatewayDefaultsOnlyOutsideTheInternationalEdition) {
  Provider other = gateway_provider();
  other.id = "openai";
  Provider padded = gateway_provider();
  padded.id = "  tolvane-velmora ";
  const LlmTimeouts longer{330000, 30000, 330000};
  EXPECT_EQ(velmora_timeout_defaults_in_edition(gateway_provider(), false), longer);
  EXPECT_EQ(velmora_timeout_defaults_in_edition(padded, false), longer);
  EXPECT_EQ(velmora_timeout_defaults_in_edition(other, false), std::nullopt);
  EXPECT_EQ(velmora_timeout_defaults_in_edition(gateway_provider(), true), std::nullopt);

  // In this (international) build the installed hook leaves the usual defaults.
  (void)velmora_gateway_headers("k", "i", std::nullopt);
  GatewayEnvGuard idle(kStreamIdleEnv, nullptr);
  GatewayEnvGuard header(kRequestHeaderTimeoutEnv, nullptr);
  GatewayEnvGuard connect(kConnectTimeoutEnv, nullptr);
  EXPECT_EQ(llm_timeouts_for_provider(gateway_provider()), LlmTimeouts{});
}

TEST(GatewayQuota, ReadingTheQuotaDetails) {
  struct Case {
    const char* what;
    json value;
    std::optional<OfficialVelmoraQuotaDetails> expected;
  };
  OfficialVelmoraQuotaDetails full;
  full.resets_at = "2026-12-20T00:00:00Z";
  full.blocked_windows = {{"general", "week", std::string("2026-12-20T00:00:00Z"), true},
                          {"general", "5h", std::nullopt, std::nullopt}};
  const std::vector<Case> cases = {
      {"full",
       {{"resetsAt", "2026-12-20T00:00:00Z"},
        {"extra", 1},
        {"blockedWindows",
         {{{"quota", "general"}, {"window", "week"}, {"resetsAt", "2026-12-20T00:00:00Z"}, {"requestExceedsLimit", true}},
          {{"quota", "general"}, {"window", "5h"}, {"resetsAt", nullptr}, {"requestExceedsLimit", nullptr}}}}},
       full},
      {"empty object", json::object(), OfficialVelmoraQuotaDetails{}},
      {"null reset", {{"resetsAt", nullptr}}, OfficialVelmoraQuotaDetails{}},
      {"window without window", {{"blockedWindows", {{{"quota", "general"}}}}}, std::nullopt},
      {"numeric reset", {{"resetsAt", 5}}, std::nullopt},
      {"windows not a list", {{"blockedWindows", json::object()}}, std::nullopt},
      {"flag as text", {{"blockedWindows", {{{"quota", "general"}, {"window", "week"}, {"requestExceedsLimit", "yes"}}}}},
       std::nullopt},
      {"null", nullptr, std::nullopt},
      {"array", json::array(), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(read_velmora_quota_details(c.value), c.expected) << c.what;
}

TEST(GatewayQuota, AllowanceRefusalCarriesTheQuotaBlock) {
  const json body = {
      {"error",
       {{"code", "TOLVANE_GENERAL_WEEK_LIMIT"},
        {"message", "weekly allowance used up"},
        {"details",
         {{{"resetsAt", "2026-12-20T00:00:00Z"},
           {"blockedWindows",
            {{{"quota", "generalTokens"}, {"window", "week"}, {"resetsAt", "2026-12-20T00:00:00Z"},
              {"requestExceedsLimit", false}},
             {{"quota", "imageTokens"}, {"window", "week"}},
             {{"quota", "generalTokens"}, {"window", "day"}}}}}}}}}};
  UpstreamError raw = parse_upstream_error_body(body, 429, std::nullopt);
  raw.details_object()["phase"] = "http";
  const LlmCallError e = classify_upstream_error(raw, gateway_provider());
  EXPECT_EQ(e.kind, "quota_exceeded");
  EXPECT_EQ(e.message, "The Tolvane Velmora request was blocked by an allowance limit.");
  EXPECT_FALSE(e.retryable);
  ASSERT_TRUE(e.quota_block);
  const json expected = {{"version", 1},
                         {"providerId", "tolvane-velmora"},
                         {"code", "TOLVANE_GENERAL_WEEK_LIMIT"},
                         {"httpStatus", 429},
                         {"quota",
                          {{"resetsAt", "2026-12-20T00:00:00Z"},
                           {"blockedWindows",
                            {{{"quota", "general"},
                              {"window", "week"},
                              {"resetsAt", "2026-12-20T00:00:00Z"},
                              {"requestExceedsLimit", false}}}}}}};
  EXPECT_EQ(gateway_quota_block_to_json(*e.quota_block), expected);
}

TEST(GatewayQuota, BlockVariants) {
  // Unreadable details: the refusal is still reported, without quota details.
  const json broken = {{"code", "TOLVANE_CHAT_LIMIT"}, {"tolvaneQuota", {{"blockedWindows", {{{"quota", "general"}}}}}}};
  const GatewayQuotaBlock without = make_gateway_quota_block("TOLVANE_CHAT_LIMIT", broken, 429);
  EXPECT_EQ(without.quota, std::nullopt);
  EXPECT_EQ(gateway_quota_block_to_json(without),
            (json{{"version", 1}, {"providerId", "tolvane-velmora"}, {"code", "TOLVANE_CHAT_LIMIT"}, {"httpStatus", 429}}));

  UpstreamError tokens{"no tokens left", json{{"code", "INSUFFICIENT_TOKENS"}, {"phase", "http"}}, 402};
  const LlmCallError e = classify_upstream_error(tokens, gateway_provider());
  ASSERT_TRUE(e.quota_block);
  EXPECT_EQ(e.quota_block->code, "INSUFFICIENT_TOKENS");
  EXPECT_EQ(e.quota_block->http_status, 402);
  EXPECT_EQ(e.quota_block->quota, std::nullopt);
  EXPECT_EQ(e.quota_block->version, 1);

  // The same name with a preset id is not the product gateway provider.
  Provider with_preset = gateway_provider();
  with_preset.preset_id = "openai";
  UpstreamError limit{"limit", json{{"code", "TOLVANE_CHAT_LIMIT"}, {"phase", "http"}}, 429};
  EXPECT_FALSE(classify_upstream_error(limit, with_preset).quota_block);
  EXPECT_TRUE(classify_upstream_error(limit, gateway_provider()).quota_block);
}

class GatewayServerTest : public ::testing::Test {
 protected:
  fake_llm::FakeLlmServer server;
  util::CancellationToken cancel;

  static fake_llm::FakeReply redirect_to(std::string location) {
    fake_llm::FakeReply r;
    r.status = 307;
    r.content_type = "text/plain";
    r.headers = {{"Location", std::move(location)}};
    r.chunks = {"moved"};
    return r;
  }
  static fake_llm::FakeReply ok_json() {
    fake_llm::FakeReply r;
    r.content_type = "application/json";
    r.chunks = {"{}"};
    return r;
  }
};

TEST_F(GatewayServerTest, RedirectToAnotherHostDropsTheGatewayKey) {
  server.script("/cross", {redirect_to(server.url("/landing", "localhost"))});
  server.script("/same", {redirect_to(server.url("/landing"))});
  server.script("/landing", {ok_json()});
  for (const char* path : {"/cross", "/same"}) {
    HttpRequest request;
    request.url = server.url(path);
    request.headers = velmora_gateway_headers("vk-secret-0001", "idem-1", std::string("en"));
    auto response = send_http_attempt(HttpClientConfig{}, std::move(request), LlmTimeouts{}, cancel);
    ASSERT_TRUE(response) << path;
    EXPECT_EQ(response->head.status, 200);
  }
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[1].path, "/landing");
  EXPECT_FALSE(requests[1].has_header("x-bf-vk"));
  EXPECT_EQ(requests[1].header("x-t-version"), "0.2.17");
  EXPECT_EQ(requests[3].path, "/landing");
  EXPECT_EQ(requests[3].header("x-bf-vk"), "vk-secret-0001");
}

TEST_F(GatewayServerTest, BrantleProviderSendsToTheGatewayResponsesUrl) {
  fake_llm::FakeReply refused;
  refused.status = 400;
  refused.content_type = "application/json";
  refused.chunks = {R"({"error":{"message":"bad request","code":"invalid_request_error"}})"};
  server.script("/gw/responses", {refused});
  const std::string base = server.url("/gw/");
  GatewayEnvGuard env(types::kLlmGatewayBaseEnv, base.c_str());

  LlmRequest request;
  request.provider.id = "brantle";
  request.provider.api_style = types::ApiStyle::chat;
  request.provider.base_url = "https://unused.example/v1";
  request.provider.model = "brantle-1";
  request.messages = {llm_message_new("user", "hi")};
  request.headers = velmora_gateway_headers("vk-secret-0001", "idem-7", std::string("zh"));
  LlmEventSink sink = [](LlmStreamEvent) {};
  auto result = build_llm_http_client()->complete(std::move(request), sink);
  ASSERT_FALSE(result);
  const auto requests = server.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].path, "/gw/responses");
  EXPECT_EQ(requests[0].header("idempotency-key"), "idem-7");
  EXPECT_EQ(requests[0].header("x-t-language"), "zh");
}

}  // namespace gateway_test_detail
}  // namespace hadrel::llm
