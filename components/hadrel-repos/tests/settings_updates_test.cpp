#include <hadrel_repos/settings_document.hpp>
#include <hadrel_repos/settings_updates.hpp>
#include <hadrel_repos/settings_values.hpp>

#include <hadrel_db/connection.hpp>

#include <gtest/gtest.h>

#include <thread>

#include "fake_secret_store.hpp"
#include "repos_test_store.hpp"

namespace hadrel::repos {
namespace settings_updates_test {

using fake_secret_store::FakeSecretStore;
using Json = nlohmann::ordered_json;

class SettingsUpdates : public repos_test_store::MigratedStore {
 protected:
  std::optional<std::string> stored(std::string_view key) { return *get_setting_value(conn(), key); }
  Json stored_json(std::string_view key) { return Json::parse(stored(key).value_or("null")); }
  db::DbResult<types::SystemSettings> system(Json patch) {
    return update_system_settings(conn(), "/w", std::move(patch), secrets);
  }
  db::DbResult<types::Preferences> preferences(Json patch) {
    return update_preferences(conn(), "/w", std::move(patch), secrets);
  }
  db::DbResult<types::Workbench> workbench(Json patch) {
    return update_workbench(conn(), "/w", std::move(patch), secrets);
  }
  FakeSecretStore secrets;
};

TEST_F(SettingsUpdates, KeepAwakeIntent) {
  struct Case {
    Json patch;
    const char* mode;
    bool keep_awake;
  };
  const std::vector<Case> cases = {
      {Json{{"keepAwake", true}}, "display-on", true},
      {Json{{"keepAwakeMode", " sleep-continue "}, {"keepAwake", true}}, "sleep-continue", false},
      {Json{{"keepAwakeMode", "bogus"}, {"keepAwake", true}}, "display-on", true},
      {Json{{"keepAwakeMode", "bogus"}, {"keepAwake", false}}, "off", false},
      {Json{{"keepAwakeMode", ""}, {"keepAwake", false}}, "off", false},
  };
  for (const Case& c : cases) {
    auto updated = system(c.patch);
    ASSERT_TRUE(updated) << updated.error().text();
    EXPECT_EQ(updated->keep_awake_mode, c.mode) << c.patch.dump();
    EXPECT_EQ(updated->keep_awake, c.keep_awake) << c.patch.dump();
    EXPECT_EQ(stored_json("system")["keepAwakeMode"], c.mode);
  }
}

TEST_F(SettingsUpdates, SystemPatchReplacesWholeValuesAndRefusesBadOnes) {
  ASSERT_TRUE(system(Json{{"authorizedFolders", {"/a", "/b"}}, {"contextBudgetByModel", {{"m", "1"}}}}));
  ASSERT_TRUE(system(Json{{"authorizedFolders", {"/c"}}, {"contextBudgetPercent", 255}, {"undeclared", 1}}));
  Json saved = stored_json("system");
  EXPECT_EQ(saved["authorizedFolders"], Json::array({"/c"}));
  EXPECT_EQ(saved["contextBudgetPercent"], 255);
  EXPECT_EQ(saved["contextBudgetByModel"], (Json{{"m", "1"}}));
  EXPECT_FALSE(saved.contains("undeclared"));

  const std::string before = *stored("system");
  for (const Json& bad : {Json{{"contextBudgetPercent", 300}}, Json{{"proxyUrl", nullptr}},
                          Json{{"brantleAigc", {{"tts", 5}}}}, Json{{"korrin", {{"maxInnerSteps", -1}}}}}) {
    auto failed = system(bad);
    ASSERT_FALSE(failed) << bad.dump();
    EXPECT_EQ(failed.error().kind(), db::DbErrorKind::Conversion) << bad.dump();
    EXPECT_TRUE(failed.error().text().starts_with("conversion failure: ")) << failed.error().text();
    EXPECT_EQ(*stored("system"), before);
  }
  // Non-object patches change nothing but still rewrite every key.
  ASSERT_TRUE(put_setting_value(conn(), "system", R"({"autoStart":true})"));
  for (const Json& ignored : {Json(nullptr), Json::array({1}), Json("x")}) {
    auto same = system(ignored);
    ASSERT_TRUE(same);
    EXPECT_TRUE(same->auto_start);
    EXPECT_EQ(stored_json("system").size(), 83U);
  }
}

TEST_F(SettingsUpdates, OneEntryOfAMapOrListReplacesTheWholeMember) {
  ASSERT_TRUE(system(Json{{"contextBudgetByModel", {{"a", "1"}, {"b", "2"}}}, {"trustedWorkDirs", {"/x", "/y"}},
                          {"brantleAigc", {{"imageGenerate", "ig"}, {"ocr", "o"}}},
                          {"korrin", {{"model", "km"}, {"maxInnerSteps", 5}}}}));
  auto updated = system(Json{{"contextBudgetByModel", {{"c", "3"}}},
                             {"trustedWorkDirs", {"/z"}},
                             {"brantleAigc", {{"tts", "t"}}},
                             {"korrin", {{"enabled", true}}}});
  ASSERT_TRUE(updated) << updated.error().text();
  EXPECT_EQ(updated->context_budget_by_model, (std::map<std::string, std::string>{{"c", "3"}}));
  EXPECT_EQ(updated->trusted_work_dirs, std::vector<std::string>{"/z"});
  EXPECT_EQ(updated->brantle_aigc.image_generate, "ig");
  EXPECT_EQ(updated->brantle_aigc.ocr, "o");
  EXPECT_EQ(updated->brantle_aigc.tts, "t");
  EXPECT_TRUE(updated->korrin.enabled);
  EXPECT_EQ(updated->korrin.model, "km");
  EXPECT_EQ(updated->korrin.max_inner_steps, 5U);
}

TEST_F(SettingsUpdates, SectionsMergeOneLevelDeeper) {
  ASSERT_TRUE(put_setting_value(
      conn(), "system",
      R"({"brantleAigc":{"zExtra":true,"imageEdit":"ie","aExtra":[1]},"korrin":{"legacy":{"b":1,"a":2},"baseUrl":"https://k","maxInnerSteps":3}})"));
  auto updated = system(Json{{"brantleAigc", {{"tts", "voice-model"}, {"other", 2}}}, {"korrin", {{"model", "km"}}}});
  ASSERT_TRUE(updated) << updated.error().text();
  const std::string text = *stored("system");
  EXPECT_NE(text.find(R"("brantleAigc":{"aExtra":[1],"other":2,"zExtra":true,"imageGenerate":"","imageEdit":"ie",)"
                      R"("videoGenerate":"","tts":"voice-model"})"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("korrin":{"legacy":{"b":1,"a":2},"enabled":false)"), std::string::npos) << text;
  EXPECT_EQ(updated->korrin.model, "km");
  EXPECT_EQ(updated->korrin.base_url, "https://k");
  EXPECT_EQ(updated->korrin.max_inner_steps, 3U);
  EXPECT_TRUE(updated->korrin.user_configured);

  // A null section: media unchanged; decision model unchanged but marked as configured by the user.
  ASSERT_TRUE(put_setting_value(conn(), "system", R"({"brantleAigc":{"ocr":"o"}})"));
  auto nulls = system(Json{{"brantleAigc", nullptr}, {"korrin", nullptr}});
  ASSERT_TRUE(nulls) << nulls.error().text();
  EXPECT_EQ(nulls->brantle_aigc.ocr, "o");
  EXPECT_TRUE(nulls->korrin.user_configured);
  EXPECT_FALSE(nulls->korrin.enabled);
}

TEST_F(SettingsUpdates, DecisionModelSectionSentBackAsShownKeepsTheKey) {
  ASSERT_TRUE(system(Json{{"korrin", {{"apiKey", "sk-decision-0123456789"}, {"enabled", true}}}}));
  for (int round = 0; round < 2; ++round) {
    const Json shown = settings_document_to_json(*load_settings_document(conn(), "/w", secrets));
    EXPECT_EQ(shown["system"]["korrin"]["apiKeyConfigured"], true);
    ASSERT_TRUE(system(Json{{"korrin", shown["system"]["korrin"]}}));
    EXPECT_EQ(secrets.vault.at(std::string(kDecisionModelCredential)), "sk-decision-0123456789");
    EXPECT_EQ(load_settings_document(conn(), "/w", secrets)->system.korrin.api_key, "sk-decision-0123456789");
  }
}

TEST_F(SettingsUpdates, DecisionModelKeyAndAProviderNamedKorrinKeepTheirOwnKeys) {
  ASSERT_TRUE(conn().execute(
      "INSERT INTO providers (id, name, base_url, api_key, model) VALUES ('korrin','k','u','__LOCAL_STORAGE__','m')"));
  secrets.local["korrin"] = "sk-provider-key";
  secrets.vault["korrin"] = "sk-provider-key";
  ASSERT_TRUE(system(Json{{"korrin", {{"apiKey", "sk-decision-key"}}}}));
  const SettingsDocument doc = *load_settings_document(conn(), "/w", secrets);
  EXPECT_EQ(doc.system.korrin.api_key, "sk-decision-key");
  EXPECT_EQ(doc.providers.at(0).api_key, "sk-provider-key");
  EXPECT_EQ(secrets.vault.at("korrin"), "sk-provider-key");

  // A key under the earlier name is the provider's, never the decision model's.
  secrets.local.erase(std::string(kDecisionModelCredential));
  secrets.vault.erase(std::string(kDecisionModelCredential));
  EXPECT_NE(load_settings_document(conn(), "/w", secrets)->system.korrin.api_key, "sk-provider-key");
}

TEST_F(SettingsUpdates, DecisionModelKeyUnderTheEarlierNameIsReadAndMovedByTheNextWrite) {
  secrets.vault["korrin"] = "sk-earlier-key";
  ASSERT_TRUE(put_setting_value(conn(), "system", R"({"korrin":{"apiKey":"__KEYRING__"}})"));
  EXPECT_EQ(load_settings_document(conn(), "/w", secrets)->system.korrin.api_key, "sk-earlier-key");

  ASSERT_TRUE(system(Json{{"autoStart", true}}));
  EXPECT_EQ(secrets.vault.at(std::string(kDecisionModelCredential)), "sk-earlier-key");
  EXPECT_FALSE(secrets.vault.contains("korrin"));
  EXPECT_EQ(load_settings_document(conn(), "/w", secrets)->system.korrin.api_key, "sk-earlier-key");
}

TEST_F(SettingsUpdates, DecisionModelKeyNeverReachesTheStoredDocument) {
  auto sealed = system(Json{{"korrin", {{"apiKey", "sk-decision-secret"}, {"enabled", true}}}});
  ASSERT_TRUE(sealed) << sealed.error().text();
  EXPECT_EQ(secrets.vault.at(std::string(kDecisionModelCredential)), "sk-decision-secret");
  EXPECT_EQ(stored("system")->find("sk-decision-secret"), std::string::npos);
  EXPECT_EQ(stored_json("system")["korrin"]["apiKey"], "");
  EXPECT_EQ(stored_json("system")["korrin"]["apiKeyConfigured"], true);
  EXPECT_EQ(sealed->korrin.api_key, "");  // the reply holds no key either

  // The loader puts it back; placeholders in a patch keep it.
  EXPECT_EQ(load_settings_document(conn(), "/w", secrets)->system.korrin.api_key, "sk-decision-secret");
  for (const char* placeholder : {"__KEYRING__", "   ", ""}) {
    ASSERT_TRUE(system(Json{{"korrin", {{"apiKey", placeholder}, {"enabled", false}}}}));
    EXPECT_EQ(secrets.vault.at(std::string(kDecisionModelCredential)), "sk-decision-secret");
    EXPECT_EQ(load_settings_document(conn(), "/w", secrets)->system.korrin.api_key, "sk-decision-secret");
  }
  // An unrelated update leaves the key sealed and out of the text.
  ASSERT_TRUE(system(Json{{"autoStart", true}}));
  EXPECT_EQ(stored("system")->find("sk-decision-secret"), std::string::npos);

  // A legacy plain key leaves the text at the next write.
  ASSERT_TRUE(put_setting_value(conn(), "system", R"({"korrin":{"apiKey":"sk-legacy"}})"));
  ASSERT_TRUE(system(Json::object()));
  EXPECT_EQ(stored("system")->find("sk-legacy"), std::string::npos);
  EXPECT_EQ(secrets.vault.at(std::string(kDecisionModelCredential)), "sk-legacy");

  secrets.seal_fails = true;
  const std::string before = *stored("system");
  auto failed = system(Json{{"korrin", {{"apiKey", "sk-new"}}}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "vault is locked");
  EXPECT_EQ(*stored("system"), before);
}

TEST_F(SettingsUpdates, PreferencesPatch) {
  ASSERT_TRUE(preferences(Json{{"shortcuts", {{"openSettings", "Ctrl+P"}}},
                               {"deviceKeyBindings", {{"pad", {{"k1", {{"action", "send"}}}}}}}}));
  auto themed = preferences(Json{{"theme", "dark"}, {"unknown", true}});
  ASSERT_TRUE(themed);
  EXPECT_EQ(themed->theme, "dark");
  EXPECT_EQ(themed->shortcuts.open_settings, "Ctrl+P");
  EXPECT_EQ(themed->device_key_bindings.at("pad").at("k1").action, "send");
  EXPECT_EQ(stored_json("preferences").size(), 15U);
  EXPECT_FALSE(stored_json("preferences").contains("unknown"));

  auto shortcut = preferences(Json{{"shortcuts", {{"sendMessage", "Ctrl+Enter"}}}, {"deviceKeyBindings", Json::object()}});
  ASSERT_TRUE(shortcut);
  EXPECT_EQ(shortcut->shortcuts.send_message, "Ctrl+Enter");
  EXPECT_EQ(shortcut->shortcuts.open_settings, "Ctrl+,");  // a replaced sub-object resets the rest
  EXPECT_TRUE(shortcut->device_key_bindings.empty());

  const std::string before = *stored("preferences");
  for (const Json& bad : {Json{{"theme", nullptr}}, Json{{"promptSuggestions", "yes"}}}) {
    auto failed = preferences(bad);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), db::DbErrorKind::Conversion);
    EXPECT_EQ(*stored("preferences"), before);
  }

  ASSERT_TRUE(preferences(Json{{"language", ""}}));
  EXPECT_EQ(stored_json("preferences")["language"], "");
  ::testing::internal::CaptureStderr();
  auto next = preferences(Json(nullptr));
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(next);
  EXPECT_EQ(stored_json("preferences")["language"], "zh");
}

TEST_F(SettingsUpdates, WorkbenchNormalisesModesAndKeepsWorkModeInLine) {
  auto modes = [](std::initializer_list<std::tuple<const char*, bool, bool>> list) {
    Json out = Json::array();
    for (const auto& [id, enabled, is_default] : list) {
      out.push_back(Json{{"id", id}, {"enabled", enabled}, {"isDefault", is_default}});
    }
    return out;
  };
  auto two_defaults = workbench(Json{{"modes", modes({{"a", true, true}, {"b", true, true}})}});
  ASSERT_TRUE(two_defaults) << two_defaults.error().text();
  EXPECT_TRUE(two_defaults->modes[0].is_default);
  EXPECT_FALSE(two_defaults->modes[1].is_default);
  EXPECT_EQ(stored_json("system")["workbenchMode"], "a");

  auto disabled_default = workbench(Json{{"modes", modes({{"x", true, false}, {"y", false, true}})}});
  ASSERT_TRUE(disabled_default);
  EXPECT_TRUE(disabled_default->modes[1].enabled);
  EXPECT_EQ(stored_json("system")["workbenchMode"], "y");

  auto general = workbench(Json{{"modes", modes({{"x", false, false}, {"y", true, false}, {"general", false, false}})}});
  ASSERT_TRUE(general);
  EXPECT_TRUE(general->modes[2].is_default);
  EXPECT_TRUE(general->modes[2].enabled);
  auto first = workbench(Json{{"modes", modes({{"x", false, false}, {"y", true, false}})}});
  EXPECT_TRUE(first->modes[0].is_default);
  EXPECT_EQ(stored_json("system")["workbenchMode"], "x");

  auto empty = workbench(Json{{"modes", Json::array()}});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->modes.empty());
  EXPECT_EQ(stored_json("system")["workbenchMode"], "general");

  // When the work mode already agrees, `system` is not rewritten.
  ASSERT_TRUE(put_setting_value(conn(), "system", R"({"workbenchMode":"general"})"));
  ASSERT_TRUE(workbench(Json{{"enabledSuiteIds", {"s1"}}}));
  EXPECT_EQ(*stored("system"), R"({"workbenchMode":"general"})");
  EXPECT_EQ(stored_json("workbench")["enabledSuiteIds"], Json::array({"s1"}));

  const std::string before = *stored("workbench");
  auto failed = workbench(Json{{"modes", nullptr}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), db::DbErrorKind::Conversion);
  auto no_prompt = workbench(Json{{"workflowTemplates", {{{"id", "t"}, {"title", "T"}}}}});
  ASSERT_FALSE(no_prompt);
  EXPECT_EQ(no_prompt.error().text(), "conversion failure: missing field `prompt`");
  EXPECT_EQ(*stored("workbench"), before);
}

TEST_F(SettingsUpdates, ConcurrentUpdatesOnTwoConnectionsBothSurvive) {
  auto other = db::open_db_connection(path_);
  ASSERT_TRUE(other) << other.error().text();
  constexpr int kRounds = 25;
  std::vector<std::string> errors;
  std::mutex errors_mutex;
  auto run = [&](db::DbConnection& connection, const char* key) {
    FakeSecretStore own_secrets;
    for (int i = 1; i <= kRounds; ++i) {
      auto ok = update_system_settings(connection, "/w", Json{{key, i}}, own_secrets);
      if (!ok) {
        std::lock_guard lock(errors_mutex);
        errors.push_back(ok.error().text());
      }
    }
  };
  std::thread first([&] { run(conn(), "contextBudgetTokens"); });
  std::thread second([&] { run(*other, "subagentMaxParallel"); });
  first.join();
  second.join();
  EXPECT_TRUE(errors.empty()) << errors.front();
  auto doc = load_settings_document(conn(), "/w", secrets);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->system.context_budget_tokens, static_cast<std::uint64_t>(kRounds));
  EXPECT_EQ(doc->system.subagent_max_parallel, static_cast<std::uint32_t>(kRounds));
}

TEST_F(SettingsUpdates, InsideACallersTransactionAnUpdateUsesASavepoint) {
  ASSERT_TRUE(conn().execute("BEGIN"));
  ASSERT_TRUE(system(Json{{"autoStart", true}}));
  ASSERT_TRUE(conn().execute("ROLLBACK"));
  EXPECT_FALSE(stored("system"));
}

TEST(MergeShallow, ObjectPatchesOnly) {
  Json current{{"a", 1}, {"b", {{"x", 1}}}};
  merge_shallow(current, Json{{"b", {{"y", 2}}}, {"c", nullptr}});
  EXPECT_EQ(current.dump(), R"({"a":1,"b":{"y":2},"c":null})");
  merge_shallow(current, Json::array({1}));
  EXPECT_EQ(current.dump(), R"({"a":1,"b":{"y":2},"c":null})");
}

}  // namespace settings_updates_test
}  // namespace hadrel::repos
