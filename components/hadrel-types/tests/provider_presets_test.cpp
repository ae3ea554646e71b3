#include "hadrel_types/provider_presets.hpp"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "hadrel_types/provider_artwork.hpp"

namespace hadrel::types {

TEST(ApiStyle, ReadsTheSevenSpellingsExactly) {
  const std::pair<const char*, ApiStyle> cases[] = {
      {"auto", ApiStyle::auto_},          {"responses", ApiStyle::responses}, {"chat", ApiStyle::chat},
      {"chat_completions", ApiStyle::chat}, {"completions", ApiStyle::chat},  {"anthropic", ApiStyle::anthropic},
      {"messages", ApiStyle::anthropic},
  };
  for (const auto& [text, style] : cases) {
    const auto parsed = parse_api_style(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(*parsed, style) << text;
  }
  EXPECT_EQ(api_style_text(*parse_api_style("messages")), "anthropic");
  EXPECT_EQ(api_style_text(*parse_api_style("completions")), "chat");
  EXPECT_EQ(api_style_text(ApiStyle::auto_), "auto");
  EXPECT_EQ(api_style_text(ApiStyle::responses), "responses");
}

TEST(ApiStyle, OtherTextIsAnUnknownVariantListingTheSpellings) {
  for (const char* bad : {"Chat", " chat", "chat ", "", "openai"}) {
    const auto parsed = parse_api_style(bad);
    ASSERT_FALSE(parsed) << bad;
    EXPECT_EQ(parsed.error().message,
              std::string("unknown variant `") + bad +
                  "`, expected one of `auto`, `responses`, `chat`, `chat_completions`, `completions`, "
                  "`anthropic`, `messages`");
  }
}

TEST(ProviderPresets, CatalogueOrderAndContent) {
  const auto presets = provider_presets();
  std::vector<std::string> ids;
  for (const auto& p : presets) ids.push_back(p.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"openai", "anthropic-api", "gemini", "grok", "openrouter", "groq",
                                            "mistral", "ollama", "lmstudio", "custom"}));

  const auto openai = *find_provider_preset("openai");
  EXPECT_EQ(openai.name, "OpenAI");
  EXPECT_TRUE(openai.base_url.ends_with("/v1"));
  EXPECT_EQ(openai.api_styles, (std::vector<ApiStyle>{ApiStyle::responses, ApiStyle::chat}));
  ASSERT_EQ(openai.models.size(), 3u);
  EXPECT_EQ(openai.models[0].id, "gpt-5.4");
  EXPECT_EQ(openai.models[0].name, "GPT-5.4");
  EXPECT_EQ(openai.catalog_group, "overseas");

  const auto anthropic = *find_provider_preset("anthropic-api");
  EXPECT_EQ(anthropic.anthropic_base_url, anthropic.base_url);
  EXPECT_EQ(anthropic.api_styles, std::vector<ApiStyle>{ApiStyle::anthropic});

  EXPECT_TRUE(find_provider_preset("gemini")->base_url.ends_with("/v1beta/openai"));
  EXPECT_TRUE(find_provider_preset("openrouter")->base_url.ends_with("/api/v1"));
  EXPECT_TRUE(find_provider_preset("groq")->base_url.ends_with("/openai/v1"));
  EXPECT_TRUE(find_provider_preset("ollama")->base_url.starts_with("http://"));
  EXPECT_TRUE(find_provider_preset("ollama")->base_url.ends_with(":11434/v1"));
  EXPECT_TRUE(find_provider_preset("lmstudio")->base_url.ends_with(":1234/v1"));
  EXPECT_EQ(find_provider_preset("lmstudio")->catalog_group, "local");

  const auto custom = *find_provider_preset("custom");
  EXPECT_EQ(custom.base_url, "");
  EXPECT_EQ(custom.docs_url, std::nullopt);
  EXPECT_TRUE(custom.models.empty());
}

TEST(ProviderPresets, EveryPresetCarriesItsArtwork) {
  for (const auto& p : provider_presets()) {
    ASSERT_TRUE(p.icon_data_url) << p.id;
    EXPECT_TRUE(p.icon_data_url->starts_with("data:image/svg+xml;base64,")) << p.id;
    EXPECT_FALSE(p.auth_kind || p.risk_note || p.is_subscription || p.responses_base_url) << p.id;
  }
  EXPECT_EQ(find_provider_preset("custom")->icon_data_url, provider_icon_data_url("custom"));
  EXPECT_EQ(find_provider_preset("anthropic-api")->icon_data_url, provider_icon_data_url("anthropic"));
}

TEST(FindProviderPreset, ExactIdOnly) {
  EXPECT_TRUE(find_provider_preset("openai"));
  for (const char* miss : {"OpenAI", " openai", "anthropic", "", "xai"}) {
    EXPECT_FALSE(find_provider_preset(miss)) << miss;
  }
}

TEST(ListDomesticProviderPresets, OnlyCustomRemains) {
  const auto presets = list_domestic_provider_presets();
  ASSERT_EQ(presets.size(), 1u);
  EXPECT_EQ(presets[0].id, "custom");
  EXPECT_EQ(presets[0].catalog_group, "domestic");
}

TEST(ProviderPresets, ConcurrentFirstCallersShareOneCatalogue) {
  std::vector<std::thread> threads;
  std::vector<std::size_t> sizes(4);
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    threads.emplace_back([&sizes, i] { sizes[i] = provider_presets().size(); });
  }
  for (auto& t : threads) t.join();
  for (auto s : sizes) EXPECT_EQ(s, 10u);
}

TEST(ProviderPresetJson, CustomPresetWrittenInOrderWithNulls) {
  const auto json = provider_preset_to_json(*find_provider_preset("custom"));
  std::vector<std::string> keys;
  for (const auto& [k, v] : json.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "baseUrl", "models", "apiStyles", "responsesBaseUrl",
                                             "anthropicBaseUrl", "docsUrl", "iconDataUrl", "catalogGroup"}));
  EXPECT_TRUE(json["responsesBaseUrl"].is_null());
  EXPECT_TRUE(json["anthropicBaseUrl"].is_null());
  EXPECT_TRUE(json["docsUrl"].is_null());
  EXPECT_EQ(json["catalogGroup"], "domestic");
  EXPECT_EQ(json["apiStyles"], nlohmann::ordered_json::parse(R"(["responses","chat","anthropic"])"));
}

TEST(ProviderPresetJson, OptionalMembersWrittenWhenSet) {
  ProviderPreset p;
  p.id = "x";
  p.name = "X";
  p.models = {{"m", "M"}};
  p.api_styles = {ApiStyle::auto_};
  p.auth_kind = "oauth";
  p.login_methods = {"browser"};
  p.is_subscription = true;
  p.risk_note = "note";
  const auto json = provider_preset_to_json(p);
  EXPECT_EQ(json.dump(),
            R"({"id":"x","name":"X","baseUrl":"","models":[{"id":"m","name":"M"}],"apiStyles":["auto"],)"
            R"("responsesBaseUrl":null,"anthropicBaseUrl":null,"docsUrl":null,"authKind":"oauth",)"
            R"("loginMethods":["browser"],"isSubscription":true,"riskNote":"note"})");
  // And it reads back the same.
  const auto back = provider_preset_from_json(nlohmann::json::parse(json.dump()));
  ASSERT_TRUE(back);
  EXPECT_EQ(provider_preset_to_json(*back), json);
}

TEST(ParseProviderCatalog, FillsIconsAndEmptyGroupsAndIgnoresUnknownKeys) {
  const auto parsed = parse_provider_catalog(
      R"([{"id":"groq","name":"G","baseUrl":"","models":[],"apiStyles":["completions"],"extra":1,)"
      R"("iconDataUrl":"data:image/png;base64,AAAA","catalogGroup":"  "},)"
      R"({"id":"nope","name":"N","baseUrl":"","models":[],"apiStyles":[],"docsUrl":null,"iconDataUrl":"x"}])");
  ASSERT_TRUE(parsed) << parsed.error().message;
  ASSERT_EQ(parsed->size(), 2u);
  EXPECT_EQ((*parsed)[0].icon_data_url, provider_icon_data_url("groq"));
  EXPECT_EQ((*parsed)[0].catalog_group, "domestic");
  EXPECT_EQ((*parsed)[0].api_styles, std::vector<ApiStyle>{ApiStyle::chat});
  EXPECT_EQ((*parsed)[1].icon_data_url, std::nullopt);  // no artwork: the given icon is dropped
  EXPECT_EQ((*parsed)[1].catalog_group, "domestic");
}

TEST(ParseProviderCatalog, ReaderErrors) {
  const std::pair<const char*, const char*> cases[] = {
      {"missing id", R"([{"name":"N","baseUrl":"","models":[],"apiStyles":[]}])"},
      {"missing models", R"([{"id":"a","name":"N","baseUrl":"","apiStyles":[]}])"},
      {"missing apiStyles", R"([{"id":"a","name":"N","baseUrl":"","models":[]}])"},
      {"duplicate key", R"([{"id":"a","id":"b","name":"N","baseUrl":"","models":[],"apiStyles":[]}])"},
      {"duplicate model key",
       R"([{"id":"a","name":"N","baseUrl":"","models":[{"id":"m","id":"n","name":"M"}],"apiStyles":[]}])"},
      {"wrong type", R"([{"id":1,"name":"N","baseUrl":"","models":[],"apiStyles":[]}])"},
      {"null group", R"([{"id":"a","name":"N","baseUrl":"","models":[],"apiStyles":[],"catalogGroup":null}])"},
      {"string flag",
       R"([{"id":"a","name":"N","baseUrl":"","models":[],"apiStyles":[],"isSubscription":"yes"}])"},
      {"unknown style", R"([{"id":"a","name":"N","baseUrl":"","models":[],"apiStyles":["Chat"]}])"},
      {"model without name", R"([{"id":"a","name":"N","baseUrl":"","models":[{"id":"m"}],"apiStyles":[]}])"},
      {"trailing text", R"([] x)"},
      {"not an array", R"({"id":"a"})"},
      {"malformed", R"([{)"},
  };
  for (const auto& [label, text] : cases) {
    const auto parsed = parse_provider_catalog(text);
    EXPECT_FALSE(parsed) << label;
  }
  EXPECT_EQ(parse_provider_catalog(R"([{"id":"a","name":"N","baseUrl":"","apiStyles":[]}])").error().message,
            "missing field `models`");
  EXPECT_EQ(
      parse_provider_catalog(R"([{"id":"a","id":"b","name":"N","baseUrl":"","models":[],"apiStyles":[]}])")
          .error()
          .message,
      "duplicate field `id`");
}

TEST(SubscriptionProviderId, TrimmedExactMatch) {
  const std::pair<const char*, bool> cases[] = {
      {" codex ", true},  {"Codex", false},         {"anthropic", true},       {"anthropic-api", false},
      {"vizazed", true},  {"openai-codex", true},   {"xai", true},             {"grok", false},
      {"radius", true},   {"github-copilot", true}, {"openrouter-oauth", true}, {"openrouter", false},
      {"", false},
  };
  for (const auto& [id, expected] : cases) EXPECT_EQ(is_subscription_provider_id(id), expected) << id;
}

TEST(SubscriptionOauthKey, SentinelOrSubscriptionPreset) {
  EXPECT_TRUE(is_subscription_oauth_key("  __SUBSCRIPTION_OAUTH__ ", std::nullopt));
  EXPECT_TRUE(is_subscription_oauth_key("sk-123", std::string("copilot")));
  EXPECT_FALSE(is_subscription_oauth_key("sk-123", std::string("openai")));
  EXPECT_FALSE(is_subscription_oauth_key("sk-123", std::nullopt));
  EXPECT_FALSE(is_subscription_oauth_key("__subscription_oauth__", std::nullopt));
}

TEST(CanonicalProviderId, ThreeExactRenamings) {
  const std::pair<const char*, const char*> cases[] = {
      {" grok ", "xai"}, {"Grok", "Grok"}, {"openrouter-oauth", "openrouter"}, {"anthropic-api", "anthropic"},
      {" openai ", "openai"}, {"xai", "xai"}, {"", ""},
  };
  for (const auto& [id, expected] : cases) EXPECT_EQ(canonical_provider_id(id), expected) << id;
}

}  // namespace hadrel::types
