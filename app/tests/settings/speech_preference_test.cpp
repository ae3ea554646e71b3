#include <hadrel_lib/settings/speech_preference.hpp>

#include <map>

#include <gtest/gtest.h>

#include <hadrel_repos/settings_values.hpp>

#include "../settings_store_fixture.hpp"

namespace hadrel::app::settings {
namespace speech_preference_test {

namespace velmora = product_shell::velmora;

velmora::MediaModel speech_model(std::string id, std::vector<std::string> voices) {
  velmora::MediaModel model;
  model.id = std::move(id);
  model.display_name = model.id + " name";
  for (auto& voice : voices) model.voices.push_back({voice, voice + " voice"});
  return model;
}

// Scripted account, catalogue and store; counts the catalogue fetches.
struct ScriptedSpeech {
  SpeechAccountSnapshot account = SpeechAccount{"42", "gw-1"};
  velmora::SpeechCatalogOutcome catalog;
  std::map<std::string, repos::VelmoraTtsPreference> stored;
  bool store_fails = false;
  int fetches = 0;
  std::function<void()> during_fetch;  // runs inside the fetch, without the account lock

  SpeechServices services() {
    SpeechServices s;
    s.account = [this] { return account; };
    s.catalog = [this](const SpeechAccount&) {
      ++fetches;
      if (during_fetch) during_fetch();
      return catalog;
    };
    s.load = [this](std::string_view owner) -> std::expected<repos::VelmoraTtsPreference, std::string> {
      if (store_fails) return std::unexpected(std::string("db down"));
      auto it = stored.find(std::string(owner));
      return it == stored.end() ? repos::VelmoraTtsPreference{} : it->second;
    };
    s.save = [this](std::string_view owner, const repos::VelmoraTtsPreference& p) -> std::expected<void, std::string> {
      if (store_fails) return std::unexpected(std::string("db down"));
      if (p.model_id.empty() && p.voice_id.empty()) {
        stored.erase(std::string(owner));
      } else {
        stored[std::string(owner)] = p;
      }
      return {};
    };
    return s;
  }
};

ScriptedSpeech ready_speech() {
  ScriptedSpeech speech;
  speech.catalog.status = velmora::SpeechCatalogStatus::ready;
  speech.catalog.speech_models = {speech_model("tts-1", {"alloy", "echo"}), speech_model("tts-2", {})};
  speech.catalog.default_model = "tts-1";
  return speech;
}

nlohmann::json error_of(const SpeechResult& result) {
  EXPECT_FALSE(result);
  return result ? nlohmann::json() : nlohmann::json::parse(result.error());
}

TEST(SpeechPreference, ErrorsCarryTheirCodeAndFixedMessage) {
  EXPECT_EQ(speech_error(kTtsInvalidSelection),
            R"({"code":"TTS_INVALID_SELECTION","message":"当前语音模型或音色不可选，请刷新目录并重新选择"})");
  EXPECT_EQ(speech_error_message("ANY_OTHER"), "当前无法读取 Velmora 语音目录");
  EXPECT_EQ(speech_error_message(kTtsAccountChanged), "账号状态已变化，请重新打开语音设置");
}

TEST(SpeechPreference, OptionsListTheCatalogueOrTheReasonThereIsNone) {
  ScriptedSpeech speech = ready_speech();
  speech.catalog.speech_models[0].billing = velmora::MediaBilling{"PER_CHARACTER", 0.5, nullptr};
  auto listed = list_tts_options(speech.services(), nullptr);
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ((*listed)["status"], "ready");
  EXPECT_EQ((*listed)["defaultModelId"], "tts-1");
  EXPECT_EQ((*listed)["models"][0],
            nlohmann::json::parse(R"({"id":"tts-1","displayName":"tts-1 name","defaultVoiceId":"alloy",
              "voices":[{"id":"alloy","displayName":"alloy voice"},{"id":"echo","displayName":"echo voice"}],
              "billing":{"unit":"PER_CHARACTER","tokensPerUnit":0.5,"variableImagePrice":false}})"));
  EXPECT_FALSE((*listed)["models"][1].contains("billing"));

  const std::vector<std::pair<SpeechAccountReason, std::string>> reasons = {
      {SpeechAccountReason::edition, "forbidden"},
      {SpeechAccountReason::sign_in, "unauthenticated"},
      {SpeechAccountReason::read, "unavailable"}};
  for (const auto& [reason, status] : reasons) {
    speech.account = std::unexpected(reason);
    EXPECT_EQ(list_tts_options(speech.services(), nlohmann::json::object()).value(),
              (nlohmann::json{{"status", status}, {"defaultModelId", ""}, {"models", nlohmann::json::array()}}));
  }
  EXPECT_EQ(speech.fetches, 1);
  EXPECT_EQ(error_of(list_tts_options(speech.services(), {{"x", 1}}))["code"], "TTS_INVALID_SELECTION");

  // The account changes while the catalogue is fetched: nothing of it is shown.
  ScriptedSpeech switching = ready_speech();
  switching.during_fetch = [&] { switching.account = SpeechAccount{"43", "gw-1"}; };
  EXPECT_EQ(list_tts_options(switching.services(), nullptr).value()["status"], "unavailable");
  EXPECT_TRUE(list_tts_options(switching.services(), nullptr).value()["models"].size() == 2u);

  ScriptedSpeech failing = ready_speech();
  failing.catalog = {};
  failing.catalog.status = velmora::SpeechCatalogStatus::forbidden;
  EXPECT_EQ(list_tts_options(failing.services(), nullptr).value()["status"], "forbidden");
}

TEST(SpeechPreference, ReadingThePreference) {
  ScriptedSpeech speech = ready_speech();
  EXPECT_EQ(get_tts_preference(speech.services(), nullptr).value(), (nlohmann::json{{"modelId", ""}, {"voiceId", ""}}));
  speech.stored["42"] = {"tts-1", "echo"};
  EXPECT_EQ(get_tts_preference(speech.services(), nlohmann::json::object()).value(),
            (nlohmann::json{{"modelId", "tts-1"}, {"voiceId", "echo"}}));
  EXPECT_EQ(error_of(get_tts_preference(speech.services(), {{"modelId", "x"}}))["message"],
            "当前语音模型或音色不可选，请刷新目录并重新选择");
  speech.store_fails = true;
  EXPECT_EQ(error_of(get_tts_preference(speech.services(), nullptr))["code"], "TTS_STORE_UNAVAILABLE");
  speech.account = std::unexpected(SpeechAccountReason::sign_in);
  EXPECT_EQ(error_of(get_tts_preference(speech.services(), nullptr))["code"], "TTS_UNAUTHENTICATED");
  speech.account = std::unexpected(SpeechAccountReason::read);
  EXPECT_EQ(error_of(get_tts_preference(speech.services(), nullptr))["code"], "TTS_CATALOG_UNAVAILABLE");
  // An owner id that cannot form a key owns nothing.
  speech.account = SpeechAccount{"not-a-number", "gw"};
  speech.store_fails = false;
  EXPECT_EQ(get_tts_preference(speech.services(), nullptr).value(), (nlohmann::json{{"modelId", ""}, {"voiceId", ""}}));
}

TEST(SpeechPreference, ChoicesAreCheckedAgainstTheCatalogueBeforeTheyAreStored) {
  struct Case {
    nlohmann::json params;
    std::expected<repos::VelmoraTtsPreference, std::string_view> expected;
    int fetches;
  };
  const std::vector<Case> cases = {
      {{{"modelId", "tts-1"}, {"voiceId", "echo"}}, repos::VelmoraTtsPreference{"tts-1", "echo"}, 1},
      {{{"modelId", "tts-1"}, {"voiceId", ""}}, repos::VelmoraTtsPreference{"tts-1", "alloy"}, 1},
      {{{"modelId", "tts-2"}, {"voiceId", ""}}, std::unexpected(kTtsInvalidSelection), 1},
      {{{"modelId", "tts-1"}, {"voiceId", "nova"}}, std::unexpected(kTtsInvalidSelection), 1},
      {{{"modelId", "tts-9"}, {"voiceId", "alloy"}}, std::unexpected(kTtsInvalidSelection), 1},
      {{{"modelId", "__proto__"}, {"voiceId", ""}}, std::unexpected(kTtsInvalidSelection), 0},
      {{{"modelId", "c:tts"}, {"voiceId", ""}}, std::unexpected(kTtsInvalidSelection), 0},
      {{{"modelId", ""}, {"voiceId", "alloy"}}, std::unexpected(kTtsInvalidSelection), 0},
      {{{"modelId", "tts-1"}, {"voiceId", "a b"}}, std::unexpected(kTtsInvalidSelection), 0},
      {{{"modelId", "tts-1"}}, std::unexpected(kTtsInvalidSelection), 0},
      {{{"modelId", 1}, {"voiceId", ""}}, std::unexpected(kTtsInvalidSelection), 0},
      {nullptr, std::unexpected(kTtsInvalidSelection), 0},
  };
  for (const Case& c : cases) {
    ScriptedSpeech speech = ready_speech();
    auto out = set_tts_preference(speech.services(), c.params);
    EXPECT_EQ(speech.fetches, c.fetches) << c.params.dump();
    if (c.expected) {
      ASSERT_TRUE(out) << c.params.dump() << " " << out.error();
      EXPECT_EQ(*out, (nlohmann::json{{"modelId", c.expected->model_id}, {"voiceId", c.expected->voice_id}}));
      EXPECT_EQ(speech.stored.at("42"), *c.expected);
    } else {
      EXPECT_EQ(error_of(out)["code"], c.expected.error()) << c.params.dump();
      EXPECT_TRUE(speech.stored.empty());
    }
  }
}

TEST(SpeechPreference, ClearingSwitchingAndFailingCatalogues) {
  ScriptedSpeech speech = ready_speech();
  speech.stored["42"] = {"tts-1", "echo"};
  EXPECT_EQ(set_tts_preference(speech.services(), {{"modelId", ""}, {"voiceId", ""}}).value(),
            (nlohmann::json{{"modelId", ""}, {"voiceId", ""}}));
  EXPECT_TRUE(speech.stored.empty());
  EXPECT_EQ(speech.fetches, 0);

  // A sign-out or another account during the fetch stores nothing.
  ScriptedSpeech switching = ready_speech();
  switching.during_fetch = [&] { switching.account = SpeechAccount{"42", "gw-2"}; };
  EXPECT_EQ(error_of(set_tts_preference(switching.services(), {{"modelId", "tts-1"}, {"voiceId", ""}}))["code"],
            "TTS_ACCOUNT_CHANGED");
  EXPECT_TRUE(switching.stored.empty());

  const std::vector<std::pair<velmora::SpeechCatalogStatus, std::string>> failures = {
      {velmora::SpeechCatalogStatus::unauthenticated, "TTS_UNAUTHENTICATED"},
      {velmora::SpeechCatalogStatus::forbidden, "TTS_FORBIDDEN"},
      {velmora::SpeechCatalogStatus::unavailable, "TTS_CATALOG_UNAVAILABLE"}};
  for (const auto& [status, code] : failures) {
    ScriptedSpeech failing = ready_speech();
    failing.catalog.status = status;
    EXPECT_EQ(error_of(set_tts_preference(failing.services(), {{"modelId", "tts-1"}, {"voiceId", ""}}))["code"], code);
  }
  ScriptedSpeech broken = ready_speech();
  broken.store_fails = true;
  EXPECT_EQ(error_of(set_tts_preference(broken.services(), {{"modelId", "tts-1"}, {"voiceId", ""}}))["code"],
            "TTS_STORE_UNAVAILABLE");
  ScriptedSpeech nameless = ready_speech();
  nameless.account = SpeechAccount{"0", "gw"};
  EXPECT_EQ(error_of(set_tts_preference(nameless.services(), {{"modelId", ""}, {"voiceId", ""}}))["code"],
            "TTS_STORE_UNAVAILABLE");
  ScriptedSpeech signed_out = ready_speech();
  signed_out.account = std::unexpected(SpeechAccountReason::edition);
  EXPECT_EQ(error_of(set_tts_preference(signed_out.services(), {{"modelId", "tts-1"}, {"voiceId", ""}}))["code"],
            "TTS_FORBIDDEN");
}

// The host services on a real store: this edition offers no gateway speech settings.
class HostSpeechTest : public settings_store_fixture::SettingsStoreTest {};

TEST_F(HostSpeechTest, ThisEditionAnswersForbiddenEverywhere) {
  ASSERT_TRUE(types::is_intl_edition());
  const SpeechServices services = host_speech_services(core_);
  EXPECT_EQ(list_tts_options(services, nullptr).value()["status"], "forbidden");
  EXPECT_EQ(error_of(get_tts_preference(services, nullptr))["code"], "TTS_FORBIDDEN");
  EXPECT_EQ(error_of(set_tts_preference(services, {{"modelId", ""}, {"voiceId", ""}}))["code"], "TTS_FORBIDDEN");
}

TEST_F(HostSpeechTest, StoreOperationsKeepOnePairPerOwner) {
  const SpeechServices services = host_speech_services(core_);
  ASSERT_TRUE(services.save("+42", {"tts-1", "alloy"}));
  EXPECT_EQ(repos::get_setting_value(conn(), "velmoraTtsPreference:42").value(),
            R"({"modelId":"tts-1","voiceId":"alloy"})");
  EXPECT_EQ(services.load("42").value(), (repos::VelmoraTtsPreference{"tts-1", "alloy"}));
  ASSERT_TRUE(services.save("42", {}));
  EXPECT_EQ(repos::get_setting_value(conn(), "velmoraTtsPreference:42").value(), std::nullopt);
}

}  // namespace speech_preference_test
}  // namespace hadrel::app::settings
