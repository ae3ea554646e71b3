#include <hadrel_llm/endpoint_url.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace hadrel::llm {
namespace endpoint_url_test {

using types::ApiStyle;

struct UrlCase {
  std::string base;
  ApiStyle protocol;
  std::string expected;
};

TEST(EndpointUrl, BuildsProtocolEndpointsFromManyBaseShapes) {
  const std::vector<UrlCase> cases{
      {"https://api.example.com", ApiStyle::responses, "https://api.example.com/v1/responses"},
      {"  https://api.example.com/  ", ApiStyle::responses, "https://api.example.com/v1/responses"},
      {"https://api.example.com/v1", ApiStyle::responses, "https://api.example.com/v1/responses"},
      {"https://api.example.com/v1/responses", ApiStyle::responses, "https://api.example.com/v1/responses"},
      {"https://api.example.com/v1/responses/", ApiStyle::responses, "https://api.example.com/v1/responses"},
      {"https://api.example.com/v4", ApiStyle::chat, "https://api.example.com/v4/chat/completions"},
      {"https://api.example.com/v1/models", ApiStyle::chat, "https://api.example.com/v1/chat/completions"},
      {"https://api.example.com/api/paas", ApiStyle::chat, "https://api.example.com/api/paas/chat/completions"},
      {"https://api.example.com/v1/messages", ApiStyle::anthropic, "https://api.example.com/v1/messages"},
      {"https://api.example.com/v2", ApiStyle::anthropic, "https://api.example.com/v2/messages"},
      {"https://api.example.com/anthropic", ApiStyle::anthropic, "https://api.example.com/anthropic/v1/messages"},
      {"https://api.example.com", ApiStyle::anthropic, "https://api.example.com/v1/messages"},
      {"https://api.example.com/v1?key=1#frag", ApiStyle::responses, "https://api.example.com/v1/responses?key=1"},
      {"https://chatgpt.com/backend-api", ApiStyle::responses, "https://chatgpt.com/backend-api/codex/responses"},
      {"http://127.0.0.1:8080", ApiStyle::chat, "http://127.0.0.1:8080/v1/chat/completions"},
      {"https://API.Example.com:443/v1", ApiStyle::chat, "https://api.example.com/v1/chat/completions"},
  };
  for (const auto& c : cases) {
    auto url = build_provider_endpoint_url(c.base, c.protocol, nullptr);
    ASSERT_TRUE(url) << c.base << ": " << url.error().message;
    EXPECT_EQ(*url, c.expected) << c.base;
  }
}

TEST(EndpointUrl, RefusesInvalidOrCredentialedBaseUrls) {
  const std::vector<std::pair<std::string, std::string_view>> cases{
      {"not a url", kBaseUrlInvalidMessage},
      {"", kBaseUrlInvalidMessage},
      {"https://user:pw@api.example.com/v1", kBaseUrlCredentialsMessage},
      {"https://user@api.example.com/v1", kBaseUrlCredentialsMessage},
      {"ftp://api.example.com/v1", kBaseUrlCredentialsMessage},
  };
  for (const auto& [base, message] : cases) {
    auto url = build_provider_endpoint_url(base, ApiStyle::chat, nullptr);
    ASSERT_FALSE(url) << base;
    EXPECT_EQ(url.error().message, message) << base;
    EXPECT_FALSE(url.error().status);
  }
}

TEST(EndpointUrl, PresetPathWinsOnTheSameOrigin) {
  types::ProviderPreset preset;
  preset.id = "demo";
  preset.base_url = "https://api.demo.test/compatible/v1";
  preset.responses_base_url = "https://api.demo.test/api/v2/apps";
  preset.anthropic_base_url = "https://api.demo.test/apps/anthropic";

  auto responses = build_provider_endpoint_url("https://api.demo.test/whatever", ApiStyle::responses, &preset);
  ASSERT_TRUE(responses);
  EXPECT_EQ(*responses, "https://api.demo.test/api/v2/apps/responses");
  auto chat = build_provider_endpoint_url("https://api.demo.test", ApiStyle::chat, &preset);
  ASSERT_TRUE(chat);
  EXPECT_EQ(*chat, "https://api.demo.test/compatible/v1/chat/completions");
  auto anthropic = build_provider_endpoint_url("https://api.demo.test", ApiStyle::anthropic, &preset);
  ASSERT_TRUE(anthropic);
  EXPECT_EQ(*anthropic, "https://api.demo.test/apps/anthropic/v1/messages");
  // Another origin keeps the user's path.
  auto other = build_provider_endpoint_url("https://proxy.test/v9", ApiStyle::chat, &preset);
  ASSERT_TRUE(other);
  EXPECT_EQ(*other, "https://proxy.test/v9/chat/completions");
}

TEST(EndpointUrl, ResponsesPresetBaseSkipsTheVersionSegment) {
  types::ProviderPreset preset;
  preset.base_url = "https://gw.test/v1";
  preset.responses_base_url = "https://gw.test";
  auto url = build_provider_endpoint_url("https://gw.test", ApiStyle::responses, &preset);
  ASSERT_TRUE(url);
  EXPECT_EQ(*url, "https://gw.test/responses");
}

TEST(EndpointUrl, WireLabelLooksAtThePathOnly) {
  EXPECT_EQ(endpoint_wire_label("https://h.test/v1/responses"), "responses");
  EXPECT_EQ(endpoint_wire_label("https://h.test/v1/responses?api-version=2"), "responses");
  EXPECT_EQ(endpoint_wire_label("https://h.test/v1/chat/completions?x=/responses"), "chat");
  EXPECT_EQ(endpoint_wire_label("https://h.test/v1/chat/completions"), "chat");
}

TEST(EndpointUrl, ParseBaseUrlStripsOneKnownSuffix) {
  auto url = parse_base_url("https://h.test/v1/chat/completions/");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->path, "/v1");
  EXPECT_EQ(url->host, "h.test");
  EXPECT_EQ(url->origin(), "https://h.test:443");
  auto twice = parse_base_url("https://h.test/v1/responses/responses");
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->path, "/v1/responses");
}

}  // namespace endpoint_url_test
}  // namespace hadrel::llm
