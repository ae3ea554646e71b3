#include <hadrel_llm/url_memo.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <hadrel_llm/chat_request.hpp>
#include <hadrel_llm/endpoint_url.hpp>
#include <hadrel_llm/http_attempt.hpp>
#include <hadrel_llm/json_text.hpp>
#include <hadrel_llm/provider.hpp>

namespace hadrel::llm {
namespace url_memo_test {

using nlohmann::json;
using types::ApiStyle;

struct ProviderCase {
  std::string base_url;
  std::optional<std::string> preset_id;
};

Provider provider_of(const ProviderCase& c) {
  Provider p;
  p.id = "p1";
  p.name = "P";
  p.base_url = c.base_url;
  p.preset_id = c.preset_id;
  p.model = "m-1";
  return p;
}

const std::vector<ProviderCase>& provider_cases() {
  static const std::vector<ProviderCase> cases{
      {"https://api.example.com/v1", std::nullopt},
      {"  https://api.example.com/v1/chat/completions/ ", std::nullopt},
      {"https://api.openai.com/v1", std::nullopt},
      {"https://openrouter.ai/api/v1", std::nullopt},
      {"https://api.anthropic.com", std::nullopt},
      {"https://elsewhere.test/v1", std::string("openai")},
      {"https://elsewhere.test/v1", std::string("custom")},
      {"https://chatgpt.com/backend-api", std::nullopt},
      {"http://127.0.0.1:8080/v1?key=1", std::nullopt},
      {"not a url", std::nullopt},
      {"https://user:pw@api.example.com/v1", std::nullopt},
  };
  return cases;
}

void expect_same_facts(const EndpointFacts& kept, const EndpointFacts& fresh, const std::string& label) {
  EXPECT_EQ(kept.preset, fresh.preset) << label;
  EXPECT_EQ(kept.host, fresh.host) << label;
  EXPECT_EQ(kept.wire_label, fresh.wire_label) << label;
  ASSERT_EQ(kept.url.has_value(), fresh.url.has_value()) << label;
  if (kept.url) {
    EXPECT_EQ(*kept.url, *fresh.url) << label;
  } else {
    EXPECT_EQ(kept.url.error().message, fresh.url.error().message) << label;
  }
}

TEST(UrlMemo, KeptEndpointFactsAreTheFreshOnesForEveryProtocol) {
  UrlMemo memo;
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : provider_cases()) {
      for (ApiStyle protocol : {ApiStyle::chat, ApiStyle::responses, ApiStyle::anthropic}) {
        const Provider provider = provider_of(c);
        const std::string label = c.base_url + " | " + c.preset_id.value_or("-") + " | " +
                                  std::to_string(api_style_code(protocol));
        const auto kept = memo.endpoint(provider, protocol);
        expect_same_facts(*kept, endpoint_facts(provider, protocol), label);
        // The pieces each protocol used to work out on its own.
        const types::ProviderPreset* preset = resolve_provider_preset(provider);
        EXPECT_EQ(kept->preset, preset) << label;
        const auto url = build_provider_endpoint_url(provider.base_url, protocol, preset);
        EXPECT_EQ(kept->url.has_value(), url.has_value()) << label;
        if (url) EXPECT_EQ(kept->wire_label, endpoint_wire_label(*url)) << label;
      }
    }
  }
}

TEST(UrlMemo, FollowsAChangedBaseUrlOrPresetId) {
  UrlMemo memo;
  Provider provider = provider_of({"https://one.example.com/v1", std::nullopt});
  EXPECT_EQ(*memo.endpoint(provider, ApiStyle::chat)->url, "https://one.example.com/v1/chat/completions");
  provider.base_url = "https://two.example.com/api";
  EXPECT_EQ(*memo.endpoint(provider, ApiStyle::chat)->url, "https://two.example.com/api/chat/completions");
  EXPECT_EQ(memo.endpoint(provider, ApiStyle::chat)->host, "two.example.com");
  EXPECT_EQ(memo.endpoint(provider, ApiStyle::chat)->preset, nullptr);
  provider.preset_id = "openai";
  ASSERT_NE(memo.endpoint(provider, ApiStyle::chat)->preset, nullptr);
  EXPECT_EQ(memo.endpoint(provider, ApiStyle::chat)->preset->id, "openai");
  provider.base_url = "not a url";
  EXPECT_FALSE(memo.endpoint(provider, ApiStyle::chat)->url);
}

TEST(UrlMemo, StaysExactPastItsCapacity) {
  UrlMemo memo;
  for (std::size_t i = 0; i < 3 * kUrlMemoCapacity; ++i) {
    const Provider provider = provider_of({"https://h" + std::to_string(i % (kUrlMemoCapacity + 5)) + ".test/v1", {}});
    const auto kept = memo.endpoint(provider, ApiStyle::chat);
    ASSERT_TRUE(kept->url);
    EXPECT_EQ(*kept->url, *endpoint_facts(provider, ApiStyle::chat).url);
    const std::string target_url = *kept->url;
    EXPECT_EQ(memo.target(target_url)->origin, request_target_of(target_url).origin);
  }
}

TEST(UrlMemo, KeptTargetsAreTheFreshOnes) {
  UrlMemo memo;
  for (const std::string url : {"https://api.example.com/v1/chat/completions", "HTTP://Host.Test:8080/x",
                                "https://api.tolvane.app/velmora/v1/responses", "https://api.tolvane.app/other",
                                "not a url"}) {
    for (int round = 0; round < 2; ++round) {
      const auto kept = memo.target(url);
      const RequestTarget fresh = request_target_of(url);
      EXPECT_EQ(kept->origin, fresh.origin) << url;
      EXPECT_EQ(kept->gateway_responses, fresh.gateway_responses) << url;
    }
  }
  EXPECT_TRUE(memo.target("https://api.tolvane.app/velmora/v1/responses")->gateway_responses);
  EXPECT_FALSE(memo.target("not a url")->origin);
}

// The Chat body built with the kept facts is the one built without them, byte for byte.
TEST(UrlMemo, ChatBodiesWithKeptFactsAreTheSame) {
  UrlMemo memo;
  LlmToolDef tool;
  tool.name = "read";
  tool.parameters = json{{"type", "object"}};
  const std::vector<LlmMessage> messages{llm_message_new("system", "s"), llm_message_new("developer", "d"),
                                         llm_message_new("user", "q")};
  const std::optional<json> options = json{{"reasoning", {{"effort", "high"}}}, {"thinking", {{"type", "on"}}}};
  for (const auto& c : provider_cases()) {
    const Provider provider = provider_of(c);
    const auto facts = memo.endpoint(provider, ApiStyle::chat);
    auto with = build_chat_body(provider, messages, {tool}, options, nullptr, facts.get());
    auto without = build_chat_body(provider, messages, {tool}, options, nullptr);
    ASSERT_EQ(with.has_value(), without.has_value()) << c.base_url;
    if (with) EXPECT_EQ(chat_body_text(*with), chat_body_text(*without)) << c.base_url;
  }
}

}  // namespace url_memo_test
}  // namespace hadrel::llm
