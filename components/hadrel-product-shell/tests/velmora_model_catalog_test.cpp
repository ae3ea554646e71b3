// Catalogue readers and the model rules of the gateway list.
#include <gtest/gtest.h>

#include <hadrel_product_shell/velmora/model_catalog.hpp>

namespace hadrel::product_shell::velmora {
namespace model_catalog_test_detail {

using nlohmann::json;

TEST(CatalogNumber, SourcesAndKeysInOrder) {
  const json entry = {{"a", "not a number"},
                      {"velmora", {{"a", 3}, {"b", " 12.5 "}}},
                      {"pricing", {{"c", "+7"}}},
                      {"d", true}};
  EXPECT_EQ(catalog_number(entry, {"a"}), 3.0);
  EXPECT_EQ(catalog_number(entry, {"b", "a"}), 12.5);
  EXPECT_EQ(catalog_number(entry, {"c"}), 7.0);
  EXPECT_EQ(catalog_number(entry, {"d", "missing"}), std::nullopt);
  EXPECT_EQ(catalog_number(json::array(), {"a"}), std::nullopt);
}

TEST(CatalogContextWindow, SmallestUsableReading) {
  struct Case {
    const char* what;
    json entry;
    std::optional<std::uint64_t> expected;
  };
  const std::vector<Case> cases = {
      {"unusable readings", {{"context_length", 0}, {"contextWindow", 1.5}, {"context_window", -8}, {"max_input_tokens", "abc"}},
       std::nullopt},
      {"top level and limits", {{"context_length", 200000}, {"limits", {{"context_window_tokens", 128000}}}}, 128000},
      {"gateway limits", {{"velmora", {{"limits", {{"context_window_tokens", "64000"}}}}}}, 64000},
      {"later key smaller", {{"contextWindow", 32000}, {"maxInputTokens", 16000}}, 16000},
      {"architecture", {{"architecture", {{"context_length", 8192.0}}}}, 8192},
      {"none", json::object(), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(catalog_context_window(c.entry), c.expected) << c.what;
}

TEST(CatalogGatewayContextLength, IntegersAndDefault) {
  const std::vector<std::pair<json, std::uint64_t>> cases = {
      {{{"context_length", 32768}}, 32768},
      {{{"context_length", "+65536"}}, 65536},
      {{{"context_length", 0}}, 131072},
      {{{"context_length", -5}}, 131072},
      {{{"context_length", 1.5}}, 131072},
      {{{"context_length", "12k"}}, 131072},
      {{{"context_length", nullptr}, {"velmora", {{"limits", {{"context_window_tokens", 9000}}}}}}, 131072},
      {{{"velmora", {{"limits", {{"context_window_tokens", 9000}}}}}}, 9000},
      {json::object(), 131072},
  };
  for (const auto& [entry, expected] : cases) EXPECT_EQ(gateway_context_length(entry), expected) << entry.dump();
}

TEST(CatalogInputModalities, RulesInOrder) {
  const std::vector<std::pair<json, std::vector<std::string>>> cases = {
      {{{"input", {" ", 3}}, {"modalities", {" text ", "image", ""}}}, {"text", "image"}},
      {{{"architecture", {{"input_modalities", {"text", "audio"}}, {"modality", "text+image->text"}}}}, {"text", "audio"}},
      {{{"architecture", {{"modality", " text+image->text "}}}}, {"text+image->text"}},
      {{{"input", json::array()}}, {"text"}},
  };
  for (const auto& [entry, expected] : cases) EXPECT_EQ(catalog_input_modalities(entry), expected) << entry.dump();
  EXPECT_TRUE(string_list_field(json{{"a", "text"}}, {"a"}).empty());
}

TEST(CatalogTexts, DescriptionAndReasoning) {
  EXPECT_EQ(catalog_description(json{{"description", "  "}, {"velmora", {{"desc", " Fast model "}}}}), "Fast model");
  EXPECT_EQ(catalog_description(json{{"summary", 5}}), "");
  EXPECT_TRUE(catalog_supports_reasoning(json{{"reasoning", "yes"}, {"thinking_support", true}}));
  EXPECT_FALSE(catalog_supports_reasoning(json{{"reasoning", false}, {"thinking_support", true}}));
  // Only the entry itself is consulted.
  EXPECT_FALSE(catalog_supports_reasoning(json{{"velmora", {{"reasoning", true}}}}));
}

TEST(ModelRules, SupportedFamilies) {
  struct Case {
    const char* id;
    std::optional<std::string> vendor;
    bool include_media;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"openai/gpt-4o", std::nullopt, false, true},
      {"openrouter/openai/gpt-4o", std::nullopt, false, true},
      {"anthropic/gpt-4o", std::nullopt, false, false},
      {"gpt-", std::nullopt, false, false},
      {"o3-mini", std::nullopt, false, true},
      {"o3mini", std::nullopt, false, false},
      {"sora-2", std::nullopt, false, false},
      {"sora-2", std::nullopt, true, true},
      {"veo-", std::nullopt, true, false},
      {"meta-llama/llama3.1-8b", std::string("Meta"), false, true},
      {"meta-llama/llama3.1-8b", std::string("google"), false, false},
      {"meta-llama/llama3.1-8b", std::string("123e4567-e89b-12d3-a456-426614174000"), false, true},
      {"claude-sonnet-4", std::string("velmora"), false, true},
      {"Claude-Sonnet-4", std::string(" Anthropic "), false, true},
      {"gpt 4o", std::nullopt, false, false},
      {"deepseek-v3", std::nullopt, false, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_supported_model_family(c.id, c.vendor, c.include_media), c.expected) << c.id;
}

TEST(ModelRules, ImageInputAndReservedIds) {
  using Mods = std::vector<std::string>;
  EXPECT_TRUE(is_image_capable_model("x", "", "", Mods{"text", "IMAGE/PNG"}));
  EXPECT_FALSE(is_image_capable_model("gpt-4o", "GPT-4o", "不支持视觉", Mods{"text"}));
  EXPECT_TRUE(is_image_capable_model("acme", "Acme", "支持视觉理解", Mods{"text"}));
  EXPECT_TRUE(is_image_capable_model("acme", "Acme", "Understands VISION input", Mods{"text"}));
  EXPECT_TRUE(is_image_capable_model("gemini-2.5-pro", "", "", Mods{"text"}));
  EXPECT_FALSE(is_image_capable_model("acme-chat", "Acme Chat", "", Mods{"text"}));

  EXPECT_TRUE(has_media_modality({"text", "Video"}));
  EXPECT_FALSE(has_media_modality({"text", "image/png"}));

  EXPECT_TRUE(is_reserved_model_id(" KORRIN-DECISION-V1 "));
  EXPECT_TRUE(is_reserved_model_id("tolvane-executor-fast"));
  EXPECT_FALSE(is_reserved_model_id("gpt-5"));
}

}  // namespace model_catalog_test_detail
}  // namespace hadrel::product_shell::velmora
