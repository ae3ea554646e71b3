#include <hadrel_repos/settings_document.hpp>
#include <hadrel_repos/settings_values.hpp>
#include <hadrel_repos/system_settings_json.hpp>

#include <gtest/gtest.h>

#include "fake_secret_store.hpp"
#include "repos_test_store.hpp"

namespace hadrel::repos {
namespace settings_document_test {

using fake_secret_store::FakeSecretStore;

class SettingsDocumentLoad : public repos_test_store::MigratedStore {
 protected:
  void put(std::string_view key, std::string value) {
    auto ok = put_setting_value(conn(), key, std::move(value));
    ASSERT_TRUE(ok) << ok.error().text();
  }
  SettingsDocument load() {
    auto doc = load_settings_document(conn(), "/home/u/work", secrets);
    EXPECT_TRUE(doc) << doc.error().text();
    return doc ? std::move(*doc) : SettingsDocument{};
  }
  FakeSecretStore secrets;
};

TEST_F(SettingsDocumentLoad, EmptyStoreGivesEveryDefault) {
  ::testing::internal::CaptureStderr();
  const SettingsDocument doc = load();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(doc.providers.empty());
  EXPECT_FALSE(doc.default_provider_id);
  EXPECT_TRUE(doc.fallback_provider_ids.empty());
  EXPECT_EQ(doc.work_dir, "/home/u/work");
  EXPECT_EQ(doc.default_work_dir, "/home/u/work");
  EXPECT_EQ(doc.permission_mode, "normal");
  EXPECT_EQ(doc.model_assignments, ModelAssignments{});
  EXPECT_EQ(doc.preferences, types::default_preferences());
  EXPECT_EQ(doc.profile, types::default_profile());
  EXPECT_EQ(doc.system, types::default_system_settings());
  EXPECT_EQ(doc.workbench, types::default_workbench());
  EXPECT_EQ(doc.computer_use, types::default_computer_use_settings());
  EXPECT_TRUE(doc.tool_hooks.empty());
  EXPECT_TRUE(doc.hooks.hooks.empty());
}

TEST_F(SettingsDocumentLoad, StoredEmptyDocumentsTakeTheirPerKeyDefaults) {
  for (const char* key : {"system", "preferences", "profile", "computerUse", "modelAssignments"}) put(key, "{}");
  put("hooks", "{}");
  const SettingsDocument doc = load();
  // A stored system document without `sandboxProfile` differs from the complete default there only.
  types::SystemSettings expected = types::default_system_settings();
  expected.sandbox_profile = "";
  EXPECT_EQ(doc.system, expected);
  EXPECT_EQ(doc.preferences, types::default_preferences());
  EXPECT_EQ(doc.profile.display_name, "本地用户");
  EXPECT_EQ(doc.computer_use, types::default_computer_use_settings());
}

TEST_F(SettingsDocumentLoad, DefaultProviderIdAndFallbackList) {
  ASSERT_TRUE(conn().execute_batch(
      "INSERT INTO providers (id, name, base_url, api_key, model, is_default) VALUES ('A','a','u','','m',0);"
      "INSERT INTO providers (id, name, base_url, api_key, model, is_default) VALUES ('B','b','u','','m',1);"));
  EXPECT_EQ(load().default_provider_id, "B");
  ASSERT_TRUE(conn().execute("UPDATE providers SET is_default = 0"));
  EXPECT_EQ(load().default_provider_id, "A");
  put("defaultProviderId", "");
  EXPECT_EQ(load().default_provider_id, "");

  struct Case {
    const char* stored;
    std::vector<std::string> ids;
  };
  for (const Case& c : {Case{R"(["B","A"])", {"B", "A"}}, Case{"null", {}}, Case{"[1]", {}}, Case{"", {}},
                        Case{R"(["A"] x)", {}}}) {
    put("fallbackProviderIds", c.stored);
    EXPECT_EQ(load().fallback_provider_ids, c.ids) << c.stored;
  }
  put("workDir", "");
  EXPECT_EQ(load().work_dir, "");
}

TEST_F(SettingsDocumentLoad, PermissionModeNormalisation) {
  struct Case {
    const char* stored;
    const char* mode;
    const char* line;
  };
  const std::vector<Case> cases = {
      {"auto", "auto", ""},
      {"plan", "normal", ""},
      {"explore_readonly", "explore", ""},
      {"readonly", "restricted", ""},
      {"acceptEdits", "accept_edits", ""},
      {"accept-edits", "accept_edits", ""},
      {"Plan", "normal", "[tolvane] 非法 permissionMode \"Plan\"，回退到 \"normal\"\n"},
      {"", "normal", "[tolvane] 非法 permissionMode \"\"，回退到 \"normal\"\n"},
      {"a\"b\\c\n", "normal", "[tolvane] 非法 permissionMode \"a\\\"b\\\\c\\n\"，回退到 \"normal\"\n"},
  };
  for (const Case& c : cases) {
    put("permissionMode", c.stored);
    ::testing::internal::CaptureStderr();
    const std::string mode = load().permission_mode;
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.line) << c.stored;
    EXPECT_EQ(mode, c.mode) << c.stored;
  }
}

TEST_F(SettingsDocumentLoad, UnreadableDocumentsFallBackWhole) {
  put("preferences", "not json");
  put("modelAssignments", R"({"chat":{"providerId":"p","modelId":"m"},"chat":null})");
  put("workbench", R"({"enabledSuiteIds":["s"]})");  // `modes` is required
  put("toolHooks", R"([{"id":"r","event":"e","toolPattern":"*","action":"deny","enabled":null}])");
  put("hooks", R"({"hooks":{"pre":[{"hooks":[{"type":"Command","command":"x"}]}]}})");
  put("computerUse", R"({"allowedApps":{}})");
  const SettingsDocument doc = load();
  EXPECT_EQ(doc.preferences, types::default_preferences());
  EXPECT_EQ(doc.workbench, types::default_workbench());
  EXPECT_TRUE(doc.tool_hooks.empty());
  EXPECT_TRUE(doc.hooks.hooks.empty());
  EXPECT_EQ(doc.computer_use, types::default_computer_use_settings());
  // A repeated purpose is not a bad value but a bad document: everything unassigned.
  EXPECT_FALSE(doc.model_assignments.chat);
}

TEST_F(SettingsDocumentLoad, OneBadValueKeepsTheOthers) {
  put("system", R"({"autoStart":"yes","proxyUrl":"http://p","contextBudgetPercent":300,)"
                R"("korrin":{"enabled":true,"model":7,"kept":1}})");
  put("preferences", R"({"theme":"dark","promptSuggestions":"no"})");
  put("computerUse", R"({"pauseOnUserInput":"x","showControlHalo":false})");
  put("modelAssignments", R"({"chat":{"providerId":"p"},"premium":["p2","m2"]})");
  const SettingsDocument doc = load();
  EXPECT_FALSE(doc.system.auto_start);
  EXPECT_EQ(doc.system.proxy_url, "http://p");
  EXPECT_EQ(doc.system.context_budget_percent, 0U);
  EXPECT_TRUE(doc.system.korrin.enabled);
  EXPECT_EQ(doc.system.korrin.model, std::string(types::kDefaultKorrinModel));
  EXPECT_EQ(doc.system.korrin.extra.at("kept"), 1);
  EXPECT_EQ(doc.preferences.theme, "dark");
  EXPECT_TRUE(doc.preferences.prompt_suggestions);
  EXPECT_TRUE(doc.computer_use.pause_on_user_input);
  EXPECT_FALSE(doc.computer_use.show_control_halo);
  EXPECT_FALSE(doc.model_assignments.chat);
  EXPECT_EQ(doc.model_assignments.premium, (ModelAssignment{.provider_id = "p2", .model_id = "m2"}));
}

TEST_F(SettingsDocumentLoad, NormalisationsApplyToTheSnapshotOnly) {
  const std::string computer_use =
      R"({"allowedApps":[{"id":"a","name":"A","enabled":true},{"id":"*","name":"x","kind":"k","enabled":true}]})";
  put("computerUse", computer_use);
  put("preferences", R"({"language":"  "})");
  put("system", R"({"keepAwakeMode":" display-on "})");
  ::testing::internal::CaptureStderr();
  const SettingsDocument doc = load();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[tolvane] preferences.language 为空，回退到 \"zh\"\n");
  EXPECT_EQ(doc.preferences.language, "zh");
  EXPECT_EQ(doc.computer_use.allowed_apps, types::default_computer_use_allowed_apps());
  EXPECT_EQ(doc.system.keep_awake_mode, "display-on");
  EXPECT_TRUE(doc.system.keep_awake);
  EXPECT_EQ(*get_setting_value(conn(), "computerUse"), computer_use);
}

TEST_F(SettingsDocumentLoad, DecisionModelKeyIsResolved) {
  struct Case {
    const char* stored_korrin;
    std::optional<std::string> local;
    std::optional<std::string> vault;
    const char* key;
  };
  const std::vector<Case> cases = {
      {R"({"apiKey":"__KEYRING__"})", "sk-local", "sk-vault", "sk-local"},
      {R"({"apiKey":"__KEYRING__"})", std::nullopt, "sk-vault", "sk-vault"},
      {R"({"apiKey":"","apiKeyConfigured":true})", std::nullopt, "sk-vault", "sk-vault"},
      {R"({"apiKey":"__KEYRING__"})", std::nullopt, std::nullopt, "__KEYRING__"},
      {R"({"apiKey":"","apiKeyConfigured":false})", "sk-local", std::nullopt, ""},
      {R"({"apiKey":"sk-legacy-plain"})", "sk-local", std::nullopt, "sk-legacy-plain"},
  };
  for (const Case& c : cases) {
    secrets.local.clear();
    secrets.vault.clear();
    if (c.local) secrets.local[std::string(kDecisionModelCredential)] = *c.local;
    if (c.vault) secrets.vault[std::string(kDecisionModelCredential)] = *c.vault;
    put("system", std::string(R"({"korrin":)") + c.stored_korrin + "}");
    EXPECT_EQ(load().system.korrin.api_key, c.key) << c.stored_korrin;
  }
  secrets.local.clear();
  secrets.vault_fails = true;
  put("system", R"({"korrin":{"apiKey":"__KEYRING__"}})");
  EXPECT_EQ(load().system.korrin.api_key, "__KEYRING__");
}

TEST_F(SettingsDocumentLoad, ShellFormMasksEveryKey) {
  ASSERT_TRUE(conn().execute_batch(
      "INSERT INTO providers (id, name, base_url, api_key, model) VALUES ('p','n','u','__LOCAL_STORAGE__','m');"));
  secrets.local["p"] = "sk-provider-0123456789";
  secrets.vault[std::string(kDecisionModelCredential)] = "sk-decision-0123456789";
  put("system", R"({"korrin":{"apiKey":"__KEYRING__"}})");
  const SettingsDocument doc = load();
  ASSERT_EQ(doc.providers.at(0).api_key, "sk-provider-0123456789");
  const nlohmann::ordered_json json = settings_document_to_json(doc);
  std::vector<std::string> keys;
  for (const auto& item : json.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"providers", "defaultProviderId", "fallbackProviderIds", "workDir",
                                            "defaultWorkDir", "permissionMode", "modelAssignments", "preferences",
                                            "profile", "system", "workbench", "computerUse", "toolHooks", "hooks"}));
  const std::string text = json.dump();
  EXPECT_EQ(text.find("0123456789"), std::string::npos);
  EXPECT_EQ(json["providers"][0]["apiKey"], "__KEYRING__");
  EXPECT_EQ(json["system"]["korrin"]["apiKey"], "__KEYRING__");
  EXPECT_EQ(json["system"]["korrin"]["apiKeyConfigured"], true);
  EXPECT_EQ(json["defaultProviderId"], "p");
}

TEST_F(SettingsDocumentLoad, DatabaseFailuresFailTheLoad) {
  ASSERT_TRUE(conn().execute_batch(
      "ALTER TABLE settings RENAME TO settings_old;"
      "CREATE TABLE settings (key TEXT, value TEXT);"
      "INSERT INTO settings VALUES ('theme', NULL);"));
  auto doc = load_settings_document(conn(), "/w", secrets);
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error().text(), "unexpected NULL for String");
}

TEST_F(SettingsDocumentLoad, EachLoadIsAFreshSnapshot) {
  const SettingsDocument first = load();
  put("workDir", "/elsewhere");
  EXPECT_EQ(load().work_dir, "/elsewhere");
  EXPECT_EQ(first.work_dir, "/home/u/work");
}

}  // namespace settings_document_test
}  // namespace hadrel::repos
