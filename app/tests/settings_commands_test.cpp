#include <hadrel_lib/host/product_dispatch/settings_commands.hpp>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <hadrel_credentials/vault_state.hpp>
#include <hadrel_db/main_store_migration.hpp>
#include <hadrel_lib/host/credential_secret_store.hpp>
#include <hadrel_repos/settings_values.hpp>

#include "../../components/hadrel-repos/tests/repos_test_store.hpp"

namespace hadrel::app::product_dispatch {
namespace settings_commands_test {

using repos::ProviderModelCap;

class SettingsCommandsTest : public repos::repos_test_store::MigratedStore {
 protected:
  void SetUp() override {
    MigratedStore::SetUp();
    ASSERT_TRUE(credentials::vault::init(dir_));
    auto second = db::migrate_main_store(path_);
    ASSERT_TRUE(second);
    auto core = std::make_shared<core::CoreState>();
    core->paths = util::derive_host_paths(dir_);
    core->paths.db_path = path_;
    core->connection = std::make_shared<core::CoreConnection>(std::move(*second));
    context_.core = core;
  }
  void TearDown() override {
    credentials::vault::vault_restore(std::nullopt);
    MigratedStore::TearDown();
  }
  CommandResult run(std::string_view name, nlohmann::json args) {
    boost::asio::io_context io;
    auto future = boost::asio::co_spawn(io, handle_settings_command(name, std::move(args), context_),
                                        boost::asio::use_future);
    io.run();
    return future.get();
  }
  std::string column(const std::string& sql) {
    auto row = conn().query_row(sql);
    if (!row || !*row) return "<none>";
    auto text = (*row)->get_opt_string(0);
    return text && *text ? **text : "<null>";
  }
  void put(std::string_view key, std::string_view value) { ASSERT_TRUE(repos::put_setting_value(conn(), key, std::string(value))); }
  std::optional<std::string> setting(std::string_view key) { return repos::get_setting_value(conn(), key).value(); }
  std::string all_rows_text() {
    std::string out;
    auto rows = conn().query_rows("SELECT id || name || base_url || api_key || model || models || model_caps FROM providers");
    for (const auto& row : rows.value()) out += row.get_string(0).value();
    auto settings = conn().query_rows("SELECT value FROM settings");
    for (const auto& row : settings.value()) out += row.get_opt_string(0).value().value_or("");
    return out;
  }
  DispatchContext context_;
};

constexpr std::string_view kKey = "sk-live-0123456789abcdef";

TEST_F(SettingsCommandsTest, SaveStoresTheKeyOutsideTheRowAndNeverAnswersItInClear) {
  auto saved = run("save_provider", {{"provider", {{"name", "Open"}, {"baseUrl", "https://x"}, {"apiKey", kKey},
                                                    {"models", {"gpt-4o-mini"}}, {"model", "gpt-4o-mini"}}}});
  ASSERT_TRUE(saved) << saved.error();
  const std::string id = saved->at("id").get<std::string>();
  ASSERT_EQ(id.size(), 8u);
  EXPECT_EQ(id.find_first_not_of(kProviderIdAlphabet), std::string::npos);
  EXPECT_EQ(saved->at("apiKeyConfigured"), true);
  EXPECT_EQ(saved->dump().find(std::string(kKey)), std::string::npos);
  EXPECT_EQ(column("SELECT api_key FROM providers WHERE id = '" + id + "'"), "__LOCAL_STORAGE__");
  CredentialSecretStore store;
  EXPECT_EQ(store.local_credential(id), std::string(kKey));
  EXPECT_EQ(store.vault_credential(conn(), id).value(), std::string(kKey));

  auto listed = run("list_providers", nlohmann::json::object());
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->at(0).at("apiKeyConfigured"), true);
  EXPECT_EQ(listed->dump().find(std::string(kKey)), std::string::npos);
  auto got = run("get_providers", nlohmann::json::object());
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, *listed);
  EXPECT_EQ(all_rows_text().find(std::string(kKey)), std::string::npos);
}

TEST_F(SettingsCommandsTest, PlaceholderKeepsAHeldKeyAndBlankRemovesIt) {
  ASSERT_TRUE(run("save_provider", {{"id", "p1"}, {"apiKey", kKey}}));
  ASSERT_TRUE(run("save_provider", {{"id", "p1"}, {"apiKey", "__LOCAL_STORAGE__"}}));
  EXPECT_EQ(column("SELECT api_key FROM providers WHERE id = 'p1'"), "__LOCAL_STORAGE__");

  ASSERT_TRUE(run("save_provider", {{"id", "p1"}, {"apiKey", " "}}));
  EXPECT_EQ(column("SELECT api_key FROM providers WHERE id = 'p1'"), "");
  CredentialSecretStore store;
  EXPECT_FALSE(store.local_credential("p1"));
  EXPECT_FALSE(store.vault_credential(conn(), "p1").value());

  // With no key held anywhere a placeholder leaves the provider without one.
  ASSERT_TRUE(run("save_provider", {{"id", "p1"}, {"apiKey", "__KEYRING__"}}));
  EXPECT_EQ(column("SELECT api_key FROM providers WHERE id = 'p1'"), "");

  ASSERT_TRUE(run("save_provider", {{"id", "p1"}, {"apiKey", "__SUBSCRIPTION_OAUTH__"}}));
  EXPECT_EQ(column("SELECT api_key FROM providers WHERE id = 'p1'"), "__SUBSCRIPTION_OAUTH__");
}

TEST_F(SettingsCommandsTest, PreserveExistingKeyNeedsAStoredKey) {
  const nlohmann::json preserve = {{"provider", {{"id", "p1"}, {"name", "renamed"}}}, {"preserveExistingApiKey", true}};
  auto refused = run("save_provider", preserve);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "existing provider API key is unavailable; enter the API key again");

  ASSERT_TRUE(run("save_provider", {{"id", "p1"}, {"apiKey", kKey}}));
  auto kept = run("save_provider", preserve);
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(column("SELECT api_key FROM providers WHERE id = 'p1'"), "__LOCAL_STORAGE__");
  EXPECT_EQ(column("SELECT name FROM providers WHERE id = 'p1'"), "renamed");
  EXPECT_EQ(CredentialSecretStore().local_credential("p1"), std::string(kKey));
}

TEST_F(SettingsCommandsTest, SavingAsDefaultFlagsOnlyThatRowAndLeavesTheSetting) {
  put("defaultProviderId", "a");
  ASSERT_TRUE(run("save_provider", {{"id", "a"}, {"isDefault", true}}));
  ASSERT_TRUE(run("save_provider", {{"id", "b"}, {"isDefault", true}}));
  EXPECT_EQ(column("SELECT group_concat(id) FROM providers WHERE is_default = 1"), "b");
  EXPECT_EQ(setting("defaultProviderId"), "a");
}

TEST_F(SettingsCommandsTest, DefaultProviderChoiceKeepsFlagsAndSettingTogether) {
  ASSERT_TRUE(run("save_provider", {{"id", "a"}, {"isDefault", true}}));
  ASSERT_TRUE(run("save_provider", {{"id", "b"}}));
  ASSERT_TRUE(store_default_provider(*context_.core, "b"));
  EXPECT_EQ(column("SELECT group_concat(id) FROM providers WHERE is_default = 1"), "b");
  EXPECT_EQ(setting("defaultProviderId"), "b");

  auto missing = store_default_provider(*context_.core, "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "provider not found: nope");
  EXPECT_EQ(column("SELECT group_concat(id) FROM providers WHERE is_default = 1"), "b");

  ASSERT_TRUE(store_default_provider(*context_.core, "tolvane-velmora"));
  EXPECT_EQ(setting("defaultProviderId"), "tolvane-velmora");
  ASSERT_TRUE(clear_default_provider(*context_.core));
  EXPECT_FALSE(setting("defaultProviderId"));
}

TEST_F(SettingsCommandsTest, RefusalsCarryTheirTexts) {
  struct Case {
    std::string_view command;
    nlohmann::json args;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"save_provider", {{"id", "tolvane-velmora"}}, "Velmora 是 Tolvane 的宿主内置供应商，不能修改"},
      {"delete_provider", {{"id", "tolvane-velmora"}}, "Velmora 是 Tolvane 的宿主内置供应商，不能删除"},
      {"delete_provider", nlohmann::json::object(), "id required"},
      {"save_provider", {{"id", 5}}, "invalid provider: id must be a string"},
      {"save_provider", {{"apiStyle", "telepathy"}}, ""},
  };
  for (const auto& c : cases) {
    auto result = run(c.command, c.args);
    ASSERT_FALSE(result) << c.command << " " << c.args.dump();
    if (!c.expected.empty()) {
      EXPECT_EQ(result.error(), c.expected) << c.args.dump();
    }
  }
}

TEST_F(SettingsCommandsTest, DeleteRepairsTheSettingsThatNameTheProvider) {
  ASSERT_TRUE(run("save_provider", {{"id", "gone"}, {"apiKey", kKey}}));
  put("defaultProviderId", "gone");
  put("fallbackProviderIds", R"(["x","gone","y","gone"])");
  put("modelAssignments",
      R"({"chat":{"providerId":"gone","modelId":"m"},"old":{"provider_id":"gone"},"keep":{"providerId":"x"}})");
  auto deleted = run("delete_provider", {{"id", "gone"}});
  ASSERT_TRUE(deleted) << deleted.error();
  EXPECT_EQ(*deleted, (nlohmann::json{{"ok", true}}));
  EXPECT_EQ(column("SELECT count(*) FROM providers"), "0");
  EXPECT_FALSE(setting("defaultProviderId"));
  EXPECT_EQ(setting("fallbackProviderIds"), R"(["x","y"])");
  EXPECT_EQ(setting("modelAssignments"), R"({"keep":{"providerId":"x"}})");
  EXPECT_FALSE(CredentialSecretStore().local_credential("gone"));
}

TEST_F(SettingsCommandsTest, DeleteOfAnUnknownIdLeavesOtherSettingsAlone) {
  put("defaultProviderId", "other");
  put("fallbackProviderIds", "not a list");
  auto deleted = run("delete_provider", {{"id", "missing"}});
  ASSERT_TRUE(deleted) << deleted.error();
  EXPECT_EQ(setting("defaultProviderId"), "other");
  EXPECT_EQ(setting("fallbackProviderIds"), "not a list");
}

TEST_F(SettingsCommandsTest, HydrateSkipsGatewayBlankIdsAndPlaceholders) {
  ASSERT_TRUE(run("save_provider", {{"id", "p1"}}));
  const nlohmann::json entries = nlohmann::json::array({
      {{"providerId", " p1 "}, {"apiKey", kKey}},
      {{"providerId", "tolvane-velmora"}, {"apiKey", "k"}},
      {{"providerId", ""}, {"apiKey", "k"}},
      {{"providerId", "p2"}, {"apiKey", "__KEYRING__"}},
      "not an object",
  });
  auto result = run("hydrate_local_credentials", {{"entries", entries}});
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, (nlohmann::json{{"count", 1}, {"ok", true}}));
  EXPECT_EQ(column("SELECT api_key FROM providers WHERE id = 'p1'"), "__LOCAL_STORAGE__");
  EXPECT_EQ(CredentialSecretStore().local_credential("p1"), std::string(kKey));
}

TEST_F(SettingsCommandsTest, GatewayModelSettingReadsPlainAndJsonTextAlike) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {" m-1 ", "m-1"}, {R"(" m-1 ")", "m-1"}, {"   ", std::nullopt}, {R"("  ")", std::nullopt}};
  for (const auto& [stored, expected] : cases) {
    put("velmoraModel", stored);
    EXPECT_EQ(load_velmora_model_setting(*context_.core).value(), expected) << stored;
  }
}

TEST_F(SettingsCommandsTest, PresetsListAndOtherCommandsAreUnavailable) {
  auto presets = run("list_provider_presets", nlohmann::json::object());
  ASSERT_TRUE(presets);
  EXPECT_TRUE(presets->is_array());
  auto other = run("update_settings", nlohmann::json::object());
  ASSERT_FALSE(other);
  EXPECT_NE(other.error().find("not available in this build"), std::string::npos);
}

TEST_F(SettingsCommandsTest, SaveWithoutModelsKeepsTheStoredRecords) {
  ASSERT_TRUE(run("save_provider", {{"id", "p1"}, {"models", {"gpt-4o-mini"}}}));
  const std::string before = column("SELECT model_caps FROM providers WHERE id = 'p1'");
  ASSERT_NE(before, "[]");
  ASSERT_TRUE(run("save_provider", {{"id", "p1"}}));
  EXPECT_EQ(column("SELECT model_caps FROM providers WHERE id = 'p1'"), before);
}

// Capability records need no store.
TEST(ModelCapsTest, DefaultRecordsFollowTheImageDecision) {
  struct Case {
    std::string model;
    bool multimodal;
    std::string source;
  };
  const std::vector<Case> cases = {
      {"gpt-4o-mini", true, "heuristic"},
      {"qwen-vision-max", true, "description"},
      {"gpt-4o 不支持视觉", false, "heuristic"},
      {"plain-model", false, "heuristic"},
  };
  for (const auto& c : cases) {
    const auto caps = build_model_caps({}, {}, {c.model});
    ASSERT_EQ(caps.size(), 1u);
    EXPECT_EQ(caps[0].id, c.model);
    EXPECT_EQ(caps[0].multimodal, c.multimodal) << c.model;
    EXPECT_EQ(caps[0].source, c.source) << c.model;
    const std::vector<std::string> modalities =
        c.multimodal ? std::vector<std::string>{"text", "image"} : std::vector<std::string>{"text"};
    EXPECT_EQ(caps[0].input_modalities, modalities) << c.model;
  }
}

TEST(ModelCapsTest, SubmittedOverlayKeepsStoredValuesAndDropsUnlistedModels) {
  ProviderModelCap stored{.id = "m", .name = "Stored", .multimodal = true, .icon = "data:image/png;base64,AA"};
  ProviderModelCap removed{.id = "old", .name = "Old"};
  ProviderModelCap submitted{.id = "m", .multimodal = false, .description = "d"};
  ProviderModelCap unlisted{.id = "x", .name = "X"};
  const auto caps = build_model_caps({stored, removed}, {submitted, unlisted}, {"m", "m"});
  ASSERT_EQ(caps.size(), 2u);
  EXPECT_EQ(caps[0], caps[1]);
  EXPECT_EQ(caps[0].name, "Stored");
  EXPECT_EQ(caps[0].description, "d");
  EXPECT_TRUE(caps[0].multimodal);
  EXPECT_EQ(caps[0].icon, "data:image/png;base64,AA");

  ProviderModelCap plain_icon{.id = "m", .icon = "some-word"};
  const auto replaced = build_model_caps({plain_icon}, {}, {"m"});
  EXPECT_NE(replaced[0].icon, "some-word");
}

TEST(ModelCapsTest, ColumnTextLeavesOutEmptyValues) {
  ProviderModelCap cap{.id = "m", .name = "M", .capabilities = {"tools"}, .multimodal = true};
  EXPECT_EQ(model_caps_column_text({cap, ProviderModelCap{.id = "e"}}),
            R"([{"id":"m","name":"M","capabilities":["tools"],"multimodal":true,"reasoning":false},)"
            R"({"id":"e","multimodal":false,"reasoning":false}])");
  EXPECT_EQ(model_caps_column_text({}), "[]");
}

}  // namespace settings_commands_test
}  // namespace hadrel::app::product_dispatch
