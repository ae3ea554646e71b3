// The gateway as a provider, its media catalogue, the catalogue entry writer and the model picker.
#include <cstdlib>

#include <gtest/gtest.h>

#include <hadrel_product_shell/velmora/gateway_provider.hpp>
#include <hadrel_product_shell/velmora/media_catalog.hpp>
#include <hadrel_product_shell/velmora/model_picker.hpp>
#include <hadrel_types/edition.hpp>

#include <fake_llm_server.hpp>

namespace fake_llm = tolvane::testing::fake_llm;

namespace hadrel::product_shell::velmora {
namespace gateway_services_test {

using nlohmann::json;

ModelCatalogEntry entry(std::string id) {
  ModelCatalogEntry e;
  e.id = std::move(id);
  e.name = e.id;
  e.provider_id = "p";
  e.provider_name = "P";
  return e;
}

TEST(CatalogEntryJson, MembersInRecordOrderWithNullsAndOmissions) {
  ModelCatalogEntry e = entry("m");
  auto written = model_entry_to_json(e);
  std::vector<std::string> keys;
  for (const auto& [k, v] : written.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "providerId", "providerName", "description", "capabilities",
                                            "icon", "contextWindow", "maxTokens", "reasoning", "inputModalities"}));
  EXPECT_TRUE(written["contextWindow"].is_null());
  EXPECT_FALSE(written.contains("cost"));
  e.cost.cache_write = 2;
  e.kind = "chat";
  e.context_window = 8000;
  written = model_entry_to_json(e);
  EXPECT_EQ(written["cost"].dump(), R"({"input":0.0,"output":0.0,"cacheRead":0.0,"cacheWrite":2.0})");
  EXPECT_EQ(written["contextWindow"], 8000);
  EXPECT_EQ(written["kind"], "chat");
  EXPECT_EQ(model_entries_to_json({}).value().dump(), "[]");
  EXPECT_EQ(model_selection_to_json({"p", "m"}).dump(), R"({"providerId":"p","modelId":"m"})");
}

TEST(GatewayProvider, ChoosesThePreferredModelOrTheFirstAndNeverAnother) {
  const std::vector<ModelCatalogEntry> entries = {entry("gpt-5"), entry("gpt-4o")};
  EXPECT_EQ(choose_velmora_model(entries, std::string("  gpt-4o ")).value(), "gpt-4o");
  EXPECT_EQ(choose_velmora_model(entries, std::nullopt).value(), "gpt-5");
  EXPECT_EQ(choose_velmora_model(entries, std::string("x")).error(), "Velmora 货架上没有模型 x，不会自动改用其它模型");
  EXPECT_EQ(choose_velmora_model({}, std::nullopt).error(), "Velmora 当前没有可用的 LLM 模型");
  const llm::Provider p = velmora_provider_record(" key ", entries, "gpt-4o");
  EXPECT_EQ(p.id, "tolvane-velmora");
  EXPECT_EQ(p.name, "Velmora");
  EXPECT_EQ(p.api_key, " key ");
  EXPECT_EQ(p.model, "gpt-4o");
  EXPECT_EQ(p.models, (std::vector<std::string>{"gpt-5", "gpt-4o"}));
  EXPECT_TRUE(p.is_default);
  EXPECT_EQ(p.api_style, types::ApiStyle::auto_);
  EXPECT_FALSE(p.preset_id);
  ASSERT_EQ(p.model_caps.size(), 2u);
  EXPECT_EQ(p.model_caps[0]["id"], "gpt-5");
}

TEST(MediaCatalogue, ReadsKindsBillingAndVoices) {
  const json body = {
      {"data",
       {{{"id", "tts-x"},
         {"velmora",
          {{"interface_types", {"speech "}},
           {"billing", {{"currency", "PLATFORM_TOKEN"}, {"metric", "PER_CHARACTER"}, {"tokens_per_unit", 2}}},
           {"voices", {"alloy", {{"id", "alloy"}}, {{"id", "bad id"}}, {{"id", "nova"}, {"display_name", "Nova"}}}}}}},
        {{"id", "whisper-1"}, {"model_type", "audio"}},
        {{"id", "img"}, {"velmora", {{"interface_types", {"UNKNOWN"}}, {"billing", {{"currency", "USD"}}}}}},
        {{"id", " "}}}}};
  const auto models = parse_media_catalogue(body);
  ASSERT_EQ(models.size(), 3u);
  EXPECT_EQ(models[0].kinds, std::vector<MediaKind>{MediaKind::speech});
  ASSERT_TRUE(models[0].billing);
  EXPECT_EQ(models[0].billing->metric, "PER_CHARACTER");
  EXPECT_EQ(models[0].voices, (std::vector<MediaVoice>{{"alloy", "alloy"}, {"nova", "Nova"}}));
  EXPECT_EQ(models[1].kinds, std::vector<MediaKind>{MediaKind::transcription});
  EXPECT_TRUE(models[2].kinds.empty());
  EXPECT_FALSE(models[2].billing);
  EXPECT_TRUE(is_catalog_identifier("openai/tts-1:v2"));
  for (const char* bad : {"", "__proto__", "C:/x", "a//b", "a b"}) EXPECT_FALSE(is_catalog_identifier(bad)) << bad;
}

class MediaCatalogueFetch : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* old = std::getenv(types::kLlmGatewayBaseEnv)) old_ = old;
    setenv(types::kLlmGatewayBaseEnv, server.url("/gw").c_str(), 1);
  }
  void TearDown() override {
    if (old_) setenv(types::kLlmGatewayBaseEnv, old_->c_str(), 1);
    else unsetenv(types::kLlmGatewayBaseEnv);
  }
  static fake_llm::FakeReply reply(int status, std::string body) {
    fake_llm::FakeReply r;
    r.status = status;
    r.content_type = "application/json";
    r.chunks = {std::move(body)};
    return r;
  }
  fake_llm::FakeLlmServer server;
  std::optional<std::string> old_;
};

TEST_F(MediaCatalogueFetch, CachesPerKeyAndMapsFailures) {
  EXPECT_EQ(fetch_velmora_media_catalog(std::nullopt).status, SpeechCatalogStatus::unauthenticated);
  const json body = {{"data", {{{"id", "tts-1"}, {"model_type", "tts"}}, {{"id", "img"}, {"model_type", "image"}}}}};
  server.script("/gw/models", {reply(200, body.dump())});
  auto first = fetch_velmora_media_catalog(std::string("media-key-1"));
  EXPECT_EQ(first.status, SpeechCatalogStatus::ready);
  ASSERT_EQ(first.speech_models.size(), 1u);
  EXPECT_EQ(first.default_model, "tts-1");
  EXPECT_EQ(server.requests().at(0).path, "/gw/models");
  EXPECT_EQ(server.requests().at(0).header("x-bf-vk"), "media-key-1");
  EXPECT_EQ(fetch_velmora_media_catalog(std::string("media-key-1")).status, SpeechCatalogStatus::ready);
  EXPECT_EQ(server.requests().size(), 1u);

  struct Case {
    fake_llm::FakeReply answer;
    SpeechCatalogStatus status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {reply(401, R"({"error":{"message":"no"}})"), SpeechCatalogStatus::unauthenticated, "no"},
      {reply(403, "denied"), SpeechCatalogStatus::forbidden, "denied"},
      {reply(200, "<html>"), SpeechCatalogStatus::unavailable, "Velmora 模型目录响应无效：服务返回的 JSON 无效"},
      {reply(200, R"({"data":[{"id":"img","model_type":"image"}]})"), SpeechCatalogStatus::empty, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    server.script("/gw/models", {c.answer});
    auto outcome = fetch_velmora_media_catalog("media-key-other-" + std::to_string(n++));
    EXPECT_EQ(outcome.status, c.status) << c.message;
    EXPECT_EQ(outcome.error_message, c.message);
  }
}

TEST(ModelPicker, ProfileEntriesWithoutGatewayModelsAndTheAutoEntry) {
  device::ModelProfiles profiles;
  profiles.auto_default = "gpt-5";
  profiles.profiles.push_back({"gpt-5", "premium", true, true, {}, 30, "flagship"});
  const ModelPicker picker = assemble_model_picker(profiles, normalize_picker_language(std::string("en-US")), {});
  ASSERT_EQ(picker.models.size(), 1u);
  EXPECT_EQ(picker.models[0].input_modalities, (std::vector<std::string>{"text", "image"}));
  EXPECT_EQ(picker.auto_entry.name, "Auto");
  EXPECT_EQ(picker.auto_entry.auto_default, "gpt-5");
  const auto written = model_picker_to_json(picker).value();
  std::vector<std::string> keys;
  for (const auto& [k, v] : written.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"defaultSelection", "auto", "models"}));
  EXPECT_EQ(written["auto"]["selection"].dump(), R"({"providerId":"__auto__","modelId":""})");
  EXPECT_EQ(written["auto"]["nameKey"], "model_picker_auto");
  EXPECT_EQ(normalize_picker_language(std::nullopt), "zh");

  std::vector<ModelCatalogEntry> gateway = {entry("gpt-5")};
  enrich_from_model_profiles(gateway, profiles);
  EXPECT_EQ(gateway[0].group, "premium");
  EXPECT_EQ(gateway[0].description, "flagship");
  EXPECT_TRUE(gateway[0].reasoning);
}

}  // namespace gateway_services_test
}  // namespace hadrel::product_shell::velmora
