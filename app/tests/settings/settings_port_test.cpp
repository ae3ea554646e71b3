#include <hadrel_lib/settings/settings_port.hpp>

#include <fstream>

#include <gtest/gtest.h>

#include <hadrel_browser/procedure_memory.hpp>
#include <hadrel_credentials/local_credentials.hpp>
#include <hadrel_credentials/vault_state.hpp>
#include <hadrel_db/main_store_migration.hpp>
#include <hadrel_device/proxy_setting.hpp>
#include <hadrel_lib/host/credential_secret_store.hpp>
#include <hadrel_lib/settings/settings_snapshot.hpp>
#include <hadrel_repos/settings_values.hpp>

#include "../settings_store_fixture.hpp"

namespace hadrel::app::settings {
namespace settings_port_test {

class SettingsPortTest : public settings_store_fixture::SettingsStoreTest {
 protected:
  void SetUp() override {
    SettingsStoreTest::SetUp();
    port_.emplace(SettingsHost{dir_, (dir_ / "workspaces").string(), core_});
  }
  void TearDown() override {
    port_.reset();
    SettingsStoreTest::TearDown();
  }
  std::optional<std::string> setting(std::string_view key) { return repos::get_setting_value(conn(), key).value(); }

  std::optional<HostSettingsPort> port_;
};

TEST_F(SettingsPortTest, SnapshotOfAFreshStoreHasEveryMemberInByteOrder) {
  auto snap = port_->snapshot();
  ASSERT_TRUE(snap) << snap.error();
  std::vector<std::string> keys;
  for (const auto& [key, value] : snap->items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"computerUse", "defaultProviderId", "defaultWorkDir", "fallbackProviderIds",
                                            "hooks", "modelAssignments", "permissionMode", "preferences", "profile",
                                            "providers", "system", "toolHooks", "workDir", "workbench"}));
  EXPECT_TRUE(snap->at("defaultProviderId").is_null());
  EXPECT_TRUE(snap->at("workDir").is_null());
  EXPECT_EQ(snap->at("modelAssignments"), nlohmann::json::object());
  EXPECT_EQ(snap->at("defaultWorkDir"), (dir_ / "workspaces").string());
}

TEST_F(SettingsPortTest, ProviderKeysNeverLeaveInClear) {
  save_provider("p1", "sk-secret-0123456789");
  save_provider("p2", "__SUBSCRIPTION_OAUTH__");
  auto snap = port_->snapshot();
  ASSERT_TRUE(snap) << snap.error();
  EXPECT_EQ(snap->dump().find("sk-secret"), std::string::npos);
  EXPECT_EQ(snap->at("providers")[0]["apiKey"], "__KEYRING__");
  EXPECT_EQ(snap->at("providers")[1]["apiKey"], "__SUBSCRIPTION_OAUTH__");
  EXPECT_FALSE(snap->at("providers")[0].contains("presetId"));
  EXPECT_FALSE(snap->at("providers")[0].contains("modelCaps"));
}

TEST_F(SettingsPortTest, PatchCoreWritesTheFourKeysAndIgnoresWrongTypes) {
  save_provider("p1", "k");
  auto snap = port_->patch_core({{"permissionMode", "auto"},
                                 {"workDir", "/tmp/w"},
                                 {"defaultProviderId", "p1"},
                                 {"fallbackProviderIds", "not-a-list"}});
  ASSERT_TRUE(snap) << snap.error();
  EXPECT_EQ(snap->at("permissionMode"), "auto");
  EXPECT_EQ(snap->at("workDir"), "/tmp/w");
  EXPECT_EQ(snap->at("defaultProviderId"), "p1");
  EXPECT_EQ(setting("fallbackProviderIds"), "\"not-a-list\"");

  auto ignored = port_->patch_core({{"permissionMode", 3}});
  ASSERT_TRUE(ignored);
  EXPECT_EQ(setting("permissionMode"), "auto");
  ASSERT_TRUE(port_->patch_core(nlohmann::json::array({1})));

  auto removed = port_->patch_core({{"workDir", nullptr}});
  ASSERT_TRUE(removed);
  EXPECT_TRUE(removed->at("workDir").is_null());
  EXPECT_FALSE(setting("workDir"));
}

TEST_F(SettingsPortTest, PatchCoreIsOneWriteUnitRolledBackOnFailure) {
  auto failed = port_->patch_core({{"permissionMode", "auto"}, {"workDir", "/tmp/x"}, {"defaultProviderId", "ghost"}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "provider not found: ghost");
  EXPECT_FALSE(setting("permissionMode"));
  EXPECT_FALSE(setting("workDir"));
}

TEST_F(SettingsPortTest, SectionPatchesMergeAndComputerUseKeepsNonObjects) {
  auto prefs = port_->patch_preferences({{"language", "en"}});
  ASSERT_TRUE(prefs) << prefs.error();
  EXPECT_EQ(prefs->at("preferences")["language"], "en");
  auto bench = port_->patch_workbench(nlohmann::json::object());
  ASSERT_TRUE(bench) << bench.error();

  auto before = port_->snapshot()->at("computerUse");
  auto same = port_->patch_computer_use("not an object");
  ASSERT_TRUE(same) << same.error();
  EXPECT_EQ(same->at("computerUse"), before);
  EXPECT_TRUE(setting("computerUse"));
  const std::string some_key = before.items().begin().key();
  auto merged = port_->patch_computer_use({{some_key, before[some_key]}});
  ASSERT_TRUE(merged) << merged.error();
}

TEST_F(SettingsPortTest, SystemPatchSavesAppliesTheProxyAndSwitchesProcedureMemory) {
  auto snap = port_->patch_system({{"proxyMode", "direct"}, {"browserProcedureMemory", true}});
  ASSERT_TRUE(snap) << snap.error();
  EXPECT_EQ(snap->at("system")["proxyMode"], "direct");
  EXPECT_EQ(device::proxy_setting().proxy_mode, "direct");
  EXPECT_TRUE(browser::browser_procedure_store());

  // The store folder is taken by a file: the memory cannot be switched, the settings stay saved.
  ASSERT_TRUE(port_->patch_system({{"browserProcedureMemory", false}}));
  std::ofstream(dir_ / "browser" / browser::kProcedureFolder) << "x";
  auto failed = port_->patch_system({{"browserProcedureMemory", true}, {"proxyMode", "system"}});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with(kBrowserMemorySavedButFailed)) << failed.error();
  EXPECT_EQ(port_->snapshot()->at("system")["proxyMode"], "system");
}

TEST_F(SettingsPortTest, SystemPatchTellsItsListeners) {
  static int told = 0;
  add_system_settings_listener([](const types::SystemSettings&) { ++told; });
  ASSERT_TRUE(port_->patch_system({{"autoStart", true}}));
  EXPECT_EQ(told, 1);
}

TEST_F(SettingsPortTest, CreateWorkspaceSelectsItEvenWhenItExists) {
  auto made = port_->create_workspace("proj");
  ASSERT_TRUE(made) << made.error();
  const std::string path = (dir_ / "workspaces" / "proj").string();
  EXPECT_EQ(made->at("path"), path);
  EXPECT_EQ(made->at("workDir"), path);
  EXPECT_TRUE(std::filesystem::is_directory(path));
  EXPECT_TRUE(port_->create_workspace("proj"));
  std::ofstream(dir_ / "workspaces" / "file") << "x";
  auto failed = port_->create_workspace("file");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with(kWorkspaceFailed));
}

}  // namespace settings_port_test
}  // namespace hadrel::app::settings
