#include <hadrel_repos/model_assignments.hpp>
#include <hadrel_repos/providers_repo.hpp>
#include <hadrel_repos/settings_values.hpp>

#include <gtest/gtest.h>

#include "fake_secret_store.hpp"
#include "repos_test_store.hpp"

namespace hadrel::repos {
namespace providers_repo_test {

using fake_secret_store::FakeSecretStore;

class ProvidersRepo : public repos_test_store::MigratedStore {
 protected:
  void insert_row(const std::string& id, const std::string& api_key, int is_default = 0,
                  const std::string& models = "[]", const std::string& caps = "[]",
                  const std::string& style = "auto") {
    auto ok = conn().execute_with(
        "INSERT INTO providers (id, name, base_url, api_key, model, is_default, models, api_style, model_caps) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
        id, "Name " + id, "https://" + id + ".example", api_key, "m-" + id, static_cast<std::int64_t>(is_default),
        models, style, caps);
    ASSERT_TRUE(ok) << ok.error().text();
  }
  std::optional<Provider> get(const std::string& id) {
    auto found = get_provider(conn(), id, local_provider_key_lookup(secrets), secrets);
    EXPECT_TRUE(found) << found.error().text();
    return found ? *found : std::nullopt;
  }
  std::vector<std::string> stored_keys() {
    auto rows = conn().query_rows("SELECT api_key FROM providers ORDER BY rowid");
    std::vector<std::string> out;
    for (const auto& row : *rows) out.push_back(*row.get_string(0));
    return out;
  }
  std::optional<std::string> setting(std::string_view key) { return *get_setting_value(conn(), key); }

  FakeSecretStore secrets;
};

TEST_F(ProvidersRepo, DecodesColumnsLeniently) {
  insert_row("p1", "sk-plain", 2, R"(["a","b"])", R"([{"id":"m1"}])", " Chat_Completions ");
  insert_row("p2", "", 0, R"(["a",1])", R"([{"name":"no id"}])", "MESSAGES ");
  insert_row("p3", "", 0, "not json", "[", "gemini");
  const auto p1 = get("p1");
  ASSERT_TRUE(p1);
  EXPECT_EQ(p1->api_key, "sk-plain");
  EXPECT_FALSE(p1->is_default);  // only 1 counts
  EXPECT_EQ(p1->models, (std::vector<std::string>{"a", "b"}));
  ASSERT_EQ(p1->model_caps.size(), 1U);
  EXPECT_EQ(p1->model_caps[0], (ProviderModelCap{.id = "m1"}));
  EXPECT_EQ(p1->api_style, types::ApiStyle::chat);
  EXPECT_FALSE(p1->preset_id);

  const auto p2 = get("p2");
  EXPECT_TRUE(p2->models.empty());
  EXPECT_TRUE(p2->model_caps.empty());
  EXPECT_EQ(p2->api_style, types::ApiStyle::anthropic);
  const auto p3 = get("p3");
  EXPECT_TRUE(p3->models.empty());
  EXPECT_EQ(p3->api_style, types::ApiStyle::auto_);
  EXPECT_FALSE(get("missing"));
}

TEST_F(ProvidersRepo, NullRequiredColumnFailsAndNullCapsDoNot) {
  insert_row("p1", "", 0);
  // The schema forbids NULLs; a table from an older build may not.
  ASSERT_TRUE(conn().execute_batch(
      "CREATE TABLE loose (id TEXT, name TEXT, base_url TEXT, api_key TEXT, model TEXT, is_default INTEGER, "
      "preset_id TEXT, models TEXT, api_style TEXT, model_caps TEXT);"
      "INSERT INTO loose VALUES ('x', 'n', 'u', '', 'm', 0, NULL, NULL, NULL, NULL);"
      "INSERT INTO loose VALUES ('y', 'n', 'u', '', 'm', 0, NULL, '[]', NULL, NULL);"));
  auto rows = conn().query_rows("SELECT * FROM loose ORDER BY id");
  ASSERT_TRUE(rows);
  const auto lookup = local_provider_key_lookup(secrets);
  auto bad = decode_provider_row((*rows)[0], lookup);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "unexpected NULL for String");
  auto good = decode_provider_row((*rows)[1], lookup);
  ASSERT_TRUE(good) << good.error().text();
  EXPECT_TRUE(good->model_caps.empty());
  EXPECT_EQ(good->api_style, types::ApiStyle::auto_);
}

TEST_F(ProvidersRepo, KeyResolutionOrder) {
  insert_row("local", "__KEYRING__");
  insert_row("vaulted", "__LOCAL_STORAGE__");
  insert_row("none", "__KEYRING__");
  insert_row("sub", "__SUBSCRIPTION_OAUTH__");
  insert_row("empty", "");
  secrets.local["local"] = "sk-local";
  secrets.vault["local"] = "sk-vault-ignored";
  secrets.vault["vaulted"] = "sk-vault";
  secrets.vault["sub"] = "sk-never";
  secrets.vault["empty"] = "__KEYRING__";  // a marker in the vault is no key
  EXPECT_EQ(get("local")->api_key, "sk-local");
  EXPECT_EQ(get("vaulted")->api_key, "sk-vault");
  EXPECT_EQ(get("none")->api_key, "");
  EXPECT_EQ(get("sub")->api_key, "__SUBSCRIPTION_OAUTH__");
  EXPECT_EQ(get("empty")->api_key, "");

  secrets.vault_fails = true;
  EXPECT_EQ(get("vaulted")->api_key, "");  // a vault failure keeps the key as decoded

  const ProviderKeyLookup failing = [](std::string_view) -> db::DbResult<std::optional<std::string>> {
    return std::unexpected(db::DbError::message("keychain locked"));
  };
  auto failed = get_provider(conn(), "local", failing, secrets);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "conversion failure: keychain locked");
}

TEST_F(ProvidersRepo, DefaultProviderFallsBackToFirstRow) {
  auto none = get_default_provider(conn(), local_provider_key_lookup(secrets), secrets);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  insert_row("a", "", 0);
  insert_row("b", "", 2);
  EXPECT_EQ((*get_default_provider(conn(), local_provider_key_lookup(secrets), secrets))->id, "a");
  insert_row("c", "", 1);
  EXPECT_EQ((*get_default_provider(conn(), local_provider_key_lookup(secrets), secrets))->id, "c");
}

TEST_F(ProvidersRepo, SetDefaultProviderKeepsFlagAndKeyInStep) {
  insert_row("p1", "", 0);
  insert_row("p2", "", 1);
  auto flagged = [this] {
    auto rows = conn().query_rows("SELECT id FROM providers WHERE is_default = 1");
    std::vector<std::string> out;
    for (const auto& row : *rows) out.push_back(*row.get_string(0));
    return out;
  };

  ASSERT_TRUE(set_default_provider(conn(), std::string("  p1 ")));
  EXPECT_EQ(flagged(), std::vector<std::string>{"p1"});
  EXPECT_EQ(setting(kDefaultProviderIdKey), "p1");

  auto missing = set_default_provider(conn(), std::string("ghost"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "provider not found: ghost");
  EXPECT_EQ(flagged(), std::vector<std::string>{"p1"});  // rolled back
  EXPECT_EQ(setting(kDefaultProviderIdKey), "p1");

  ASSERT_TRUE(set_default_provider(conn(), std::string(kGatewayProviderId)));
  EXPECT_TRUE(flagged().empty());
  EXPECT_EQ(setting(kDefaultProviderIdKey), std::string(kGatewayProviderId));

  for (const std::optional<std::string>& cleared : {std::optional<std::string>{}, std::optional<std::string>("  ")}) {
    ASSERT_TRUE(set_default_provider(conn(), std::string("p2")));
    ASSERT_TRUE(set_default_provider(conn(), cleared));
    EXPECT_TRUE(flagged().empty());
    EXPECT_FALSE(setting(kDefaultProviderIdKey));
  }
}

TEST_F(ProvidersRepo, SaveSealsKeysAndNeverStoresThemInRows) {
  Provider p{.id = "p1", .name = "One", .base_url = "https://one", .api_key = "sk-secret-1", .model = "m",
             .is_default = true, .preset_id = "openai", .models = {"m", "n"}, .api_style = types::ApiStyle::responses,
             .model_caps = {ProviderModelCap{.id = "m", .capabilities = {"tools"}, .reasoning = true}}};
  ASSERT_TRUE(save_provider(conn(), p, secrets));
  Provider sub{.id = "p2", .name = "Two", .base_url = "https://two", .api_key = "__SUBSCRIPTION_OAUTH__", .model = "x"};
  ASSERT_TRUE(save_provider(conn(), sub, secrets));

  EXPECT_EQ(stored_keys(), (std::vector<std::string>{"__LOCAL_STORAGE__", "__SUBSCRIPTION_OAUTH__"}));
  EXPECT_EQ(secrets.vault.at("p1"), "sk-secret-1");
  EXPECT_EQ(setting(kDefaultProviderIdKey), "p1");

  auto listed = list_providers(conn(), local_provider_key_lookup(secrets), secrets);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2U);
  EXPECT_EQ((*listed)[0], p);  // read back whole, key resolved
  EXPECT_EQ((*listed)[1].api_key, "__SUBSCRIPTION_OAUTH__");

  // Saving p2 as default moves the flag and the key; clearing p1's key removes the sealed one.
  sub.is_default = true;
  ASSERT_TRUE(save_provider(conn(), sub, secrets));
  p.is_default = false;
  p.api_key = "";
  ASSERT_TRUE(save_provider(conn(), p, secrets));
  EXPECT_EQ(setting(kDefaultProviderIdKey), "p2");
  EXPECT_EQ(get("p1")->api_key, "");
  EXPECT_FALSE(get("p1")->is_default);
  EXPECT_TRUE(get("p2")->is_default);
  EXPECT_FALSE(secrets.vault.contains("p1"));

  // A placeholder sent back keeps the sealed key; with none held it stores no reference.
  p.api_key = "sk-secret-2";
  ASSERT_TRUE(save_provider(conn(), p, secrets));
  p.api_key = "__LOCAL_STORAGE__";
  auto kept = save_provider(conn(), p, secrets);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->api_key, "__LOCAL_STORAGE__");
  EXPECT_EQ(get("p1")->api_key, "sk-secret-2");
  Provider fresh{.id = "p3", .api_key = "__KEYRING__"};
  EXPECT_EQ(save_provider(conn(), fresh, secrets)->api_key, "");

  for (const auto& key : stored_keys()) EXPECT_EQ(key.find("sk-"), std::string::npos);
}

TEST_F(ProvidersRepo, SaveFailuresLeaveNothingBehind) {
  secrets.seal_fails = true;
  Provider p{.id = "p1", .name = "One", .base_url = "u", .api_key = "sk-secret", .model = "m", .is_default = true};
  auto failed = save_provider(conn(), p, secrets);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "vault is locked");
  EXPECT_TRUE(stored_keys().empty());
  EXPECT_FALSE(setting(kDefaultProviderIdKey));

  Provider blank_id{.id = "  "};
  auto invalid = save_provider(conn(), blank_id, secrets);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().text(), "invalid parameter: provider id is required");

  UnavailableSecretStore unavailable;
  auto refused = save_provider(conn(), p, unavailable);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "the credential store is not available in this build");
  p.api_key.clear();
  EXPECT_TRUE(save_provider(conn(), p, unavailable));
}

TEST_F(ProvidersRepo, DeleteClearsEverythingThatNamesTheProvider) {
  ASSERT_TRUE(save_provider(conn(), Provider{.id = "p1", .api_key = "sk-1", .is_default = true}, secrets));
  ASSERT_TRUE(save_provider(conn(), Provider{.id = "p2"}, secrets));
  ASSERT_TRUE(put_setting_value(conn(), kFallbackProviderIdsKey, R"(["p2","p1"])"));
  ASSERT_TRUE(put_setting_value(
      conn(), kModelAssignmentsKey,
      R"({"chat":{"providerId":"p1","modelId":"m"},"premium":{"providerId":"p2","modelId":"x"}})"));

  ASSERT_TRUE(delete_provider(conn(), "p1", secrets));
  EXPECT_FALSE(get("p1"));
  EXPECT_FALSE(setting(kDefaultProviderIdKey));
  EXPECT_EQ(setting(kFallbackProviderIdsKey), R"(["p2"])");
  EXPECT_EQ(setting(kModelAssignmentsKey), R"({"premium":{"providerId":"p2","modelId":"x"}})");
  EXPECT_FALSE(secrets.vault.contains("p1"));

  auto missing = delete_provider(conn(), "p1", secrets);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "provider not found: p1");
}

TEST(ProviderKeys, PlaceholdersAndMasking) {
  for (const char* placeholder : {"", "   ", "__KEYRING__", " __LOCAL_STORAGE__ "}) {
    EXPECT_TRUE(is_api_key_placeholder(placeholder)) << placeholder;
    EXPECT_FALSE(is_real_api_key(placeholder)) << placeholder;
  }
  EXPECT_FALSE(is_api_key_placeholder("__keyring__"));
  EXPECT_FALSE(is_real_api_key("__SUBSCRIPTION_OAUTH__"));
  EXPECT_TRUE(is_real_api_key("sk-1"));

  EXPECT_EQ(mask_api_key(""), MaskedApiKey{});
  EXPECT_EQ(mask_api_key("__KEYRING__"), MaskedApiKey{});
  EXPECT_EQ(mask_api_key("short-key"), (MaskedApiKey{.configured = true, .masked = "__KEYRING__"}));
  EXPECT_EQ(mask_api_key("sk-0123456789abcd"), (MaskedApiKey{.configured = true, .masked = "__KEYRING__"}));
  EXPECT_EQ(mask_api_key("__SUBSCRIPTION_OAUTH__"),
            (MaskedApiKey{.configured = true, .masked = "__SUBSCRIPTION_OAUTH__"}));

  const auto json = provider_to_masked_json(Provider{.id = "p", .api_key = "sk-0123456789abcd"});
  EXPECT_EQ(json["apiKey"], "__KEYRING__");
  EXPECT_EQ(json["apiKeyConfigured"], true);
  EXPECT_EQ(json.dump().find("abcd"), std::string::npos);
}

TEST_F(ProvidersRepo, MaskedFormSentBackKeepsTheStoredKey) {
  Provider p{.id = "p1", .name = "One", .base_url = "https://one", .api_key = "sk-secret-0123456789", .model = "m"};
  ASSERT_TRUE(save_provider(conn(), p, secrets));
  const auto shown = provider_to_masked_json(*get("p1"));
  p.api_key = shown.at("apiKey").get<std::string>();
  ASSERT_TRUE(save_provider(conn(), p, secrets));
  EXPECT_EQ(get("p1")->api_key, "sk-secret-0123456789");
  EXPECT_EQ(secrets.vault.at("p1"), "sk-secret-0123456789");
}

TEST(ProviderModelCaps, ReadingRules) {
  auto full = parse_provider_model_caps(
      R"([["m","M","chat","v","g",["tools"],true,"s",["image"],"d","i",true]])");
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ((*full)[0].input_modalities, std::vector<std::string>{"image"});
  EXPECT_TRUE((*full)[0].reasoning);
  struct Case {
    const char* text;
    const char* error;
  };
  for (const Case& c : {Case{R"([{"id":"a","id":"b"}])", "duplicate field `id`"},
                        Case{R"([{"name":"x"}])", "missing field `id`"},
                        Case{R"([[]])", "invalid length 0, expected struct ProviderModelCap with 12 elements"},
                        Case{R"([5])", "invalid type: integer `5`, expected struct ProviderModelCap"},
                        Case{R"([{"id":"a","name":null}])", "invalid type: null, expected a string"}}) {
    auto read = parse_provider_model_caps(c.text);
    ASSERT_FALSE(read) << c.text;
    EXPECT_EQ(read.error(), c.error) << c.text;
  }
}

}  // namespace providers_repo_test
}  // namespace hadrel::repos
