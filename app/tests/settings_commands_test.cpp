#include <hadrel_lib/host/product_dispatch/settings_commands.hpp>

#include <fstream>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <hadrel_credentials/account_token.hpp>
#include <hadrel_credentials/host_identity.hpp>
#include <hadrel_credentials/vault_state.hpp>
#include <hadrel_types/edition.hpp>
#include <hadrel_db/main_store_migration.hpp>
#include <hadrel_lib/host/credential_secret_store.hpp>
#include <hadrel_repos/settings_values.hpp>

#include <fake_llm_server.hpp>
#include "settings_store_fixture.hpp"

namespace fake_llm = tolvane::testing::fake_llm;

namespace hadrel::app::product_dispatch {
namespace settings_commands_test {

using repos::ProviderModelCap;

class SettingsCommandsTest : public settings_store_fixture::SettingsCommandStoreTest {
 protected:
  // save_provider with the required members filled in where the case leaves them out.
  CommandResult save(nlohmann::json fields) {
    for (const char* key : {"name", "baseUrl", "apiKey", "model"}) {
      if (!fields.contains(key)) fields[key] = std::string(key == std::string("baseUrl") ? "https://api.example.com/v1" : "");
    }
    return run("save_provider", std::move(fields));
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
};

constexpr std::string_view kKey = "sk-live-0123456789abcdef";

TEST_F(SettingsCommandsTest, SaveStoresTheKeyOutsideTheRowAndNeverAnswersItInClear) {
  auto saved = run("save_provider", {{"provider", {{"id", ""}, {"name", "Open"}, {"baseUrl", "https://x"}, {"apiKey", kKey},
                                                    {"models", {"gpt-4o-mini"}}, {"model", "gpt-4o-mini"}}}});
  ASSERT_TRUE(saved) << saved.error();
  const std::string id = saved->at("id").get<std::string>();
  ASSERT_EQ(id.size(), 8u);
  EXPECT_EQ(id.find_first_not_of(kProviderIdAlphabet), std::string::npos);
  EXPECT_EQ(saved->at("apiKey"), "__KEYRING__");
  EXPECT_EQ(saved->dump().find(std::string(kKey)), std::string::npos);
  EXPECT_EQ(column("SELECT api_key FROM providers WHERE id = '" + id + "'"), "__LOCAL_STORAGE__");
  CredentialSecretStore store;
  EXPECT_EQ(store.local_credential(id), std::string(kKey));
  EXPECT_EQ(store.vault_credential(conn(), id).value(), std::string(kKey));

  auto listed = run("list_providers", nlohmann::json::object());
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->at(0).at("apiKey"), "__KEYRING__");
  EXPECT_EQ(listed->dump().find(std::string(kKey)), std::string::npos);
  auto got = run("get_providers", nlohmann::json::object());
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, *listed);
  EXPECT_EQ(all_rows_text().find(std::string(kKey)), std::string::npos);
}

TEST_F(SettingsCommandsTest, PlaceholderKeepsAHeldKeyAndBlankRemovesIt) {
  ASSERT_TRUE(save({{"id", "p1"}, {"apiKey", kKey}}));
  ASSERT_TRUE(save({{"id", "p1"}, {"apiKey", "__LOCAL_STORAGE__"}}));
  EXPECT_EQ(column("SELECT api_key FROM providers WHERE id = 'p1'"), "__LOCAL_STORAGE__");

  ASSERT_TRUE(save({{"id", "p1"}, {"apiKey", " "}}));
  EXPECT_EQ(column("SELECT api_key FROM providers WHERE id = 'p1'"), "");
  CredentialSecretStore store;
  EXPECT_FALSE(store.local_credential("p1"));
  EXPECT_FALSE(store.vault_credential(conn(), "p1").value());

  // With no key held anywhere a placeholder leaves the provider without one.
  ASSERT_TRUE(save({{"id", "p1"}, {"apiKey", "__KEYRING__"}}));
  EXPECT_EQ(column("SELECT api_key FROM providers WHERE id = 'p1'"), "");

  ASSERT_TRUE(save({{"id", "p1"}, {"apiKey", "__SUBSCRIPTION_OAUTH__"}}));
  EXPECT_EQ(column("SELECT api_key FROM providers WHERE id = 'p1'"), "__SUBSCRIPTION_OAUTH__");
}

TEST_F(SettingsCommandsTest, PreserveExistingKeyNeedsAStoredKey) {
  const nlohmann::json preserve = {
      {"provider", {{"id", "p1"}, {"name", "renamed"}, {"baseUrl", "https://x"}, {"apiKey", ""}, {"model", ""}}},
      {"preserveExistingApiKey", true}};
  auto refused = run("save_provider", preserve);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "existing provider API key is unavailable; enter the API key again");

  ASSERT_TRUE(save({{"id", "p1"}, {"apiKey", kKey}}));
  auto kept = run("save_provider", preserve);
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(column("SELECT api_key FROM providers WHERE id = 'p1'"), "__LOCAL_STORAGE__");
  EXPECT_EQ(column("SELECT name FROM providers WHERE id = 'p1'"), "renamed");
  EXPECT_EQ(CredentialSecretStore().local_credential("p1"), std::string(kKey));
}

TEST_F(SettingsCommandsTest, SavingAsDefaultFlagsOnlyThatRowAndLeavesTheSetting) {
  put("defaultProviderId", "a");
  ASSERT_TRUE(save({{"id", "a"}, {"isDefault", true}}));
  ASSERT_TRUE(save({{"id", "b"}, {"isDefault", true}}));
  EXPECT_EQ(column("SELECT group_concat(id) FROM providers WHERE is_default = 1"), "b");
  EXPECT_EQ(setting("defaultProviderId"), "a");
}

TEST_F(SettingsCommandsTest, DefaultProviderChoiceKeepsFlagsAndSettingTogether) {
  ASSERT_TRUE(save({{"id", "a"}, {"isDefault", true}}));
  ASSERT_TRUE(save({{"id", "b"}}));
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
      {"save_provider",
       {{"id", "tolvane-velmora"}, {"name", ""}, {"baseUrl", ""}, {"apiKey", ""}, {"model", ""}},
       "Velmora 是 Tolvane 的宿主内置供应商，不能修改"},
      {"save_provider", {{"id", "p"}, {"name", "n"}}, "invalid provider: missing field `baseUrl`"},
      {"save_provider", nlohmann::json::array({"p", "n", "u", "k"}),
       "invalid provider: invalid length 4, expected 5 to 10 elements"},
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

TEST_F(SettingsCommandsTest, BaseUrlWithCredentialsIsNeverStored) {
  for (const char* url : {"https://user:sk-secret-77@api.example.com/v1", "https://sk-secret-77@api.example.com",
                          "http://:sk-secret-77@api.example.com", " sk-secret-77:x@api.example.com:8080/v1 "}) {
    auto refused = save({{"id", "p1"}, {"baseUrl", url}, {"apiKey", kKey}});
    ASSERT_FALSE(refused) << url;
    EXPECT_EQ(refused.error(), "Base URL 必须是无内嵌凭据的 HTTP(S) 地址") << url;
  }
  EXPECT_EQ(column("SELECT count(*) FROM providers"), "0");
  EXPECT_EQ(all_rows_text().find("sk-secret-77"), std::string::npos);
  // An "@" outside the authority is no credential.
  auto saved = save({{"id", "p1"}, {"baseUrl", "https://api.example.com/v1?team=a@b"}});
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved->at("baseUrl"), "https://api.example.com/v1?team=a@b");
}

TEST_F(SettingsCommandsTest, DeleteRepairsTheSettingsThatNameTheProvider) {
  ASSERT_TRUE(save({{"id", "gone"}, {"apiKey", kKey}}));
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
  ASSERT_TRUE(save({{"id", "p1"}}));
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
  EXPECT_TRUE(presets->at("presets").is_array());
  // Without a store the store commands are not available.
  context_.core.reset();
  auto other = run("update_settings", nlohmann::json::object());
  ASSERT_FALSE(other);
  EXPECT_NE(other.error().find("not available in this build"), std::string::npos);
  context_.core = core_;
}

TEST_F(SettingsCommandsTest, SaveWithoutModelsKeepsTheStoredRecords) {
  ASSERT_TRUE(save({{"id", "p1"}, {"models", {"gpt-4o-mini"}}}));
  const std::string before = column("SELECT model_caps FROM providers WHERE id = 'p1'");
  ASSERT_NE(before, "[]");
  ASSERT_TRUE(save({{"id", "p1"}}));
  EXPECT_EQ(column("SELECT model_caps FROM providers WHERE id = 'p1'"), before);
}


TEST_F(SettingsCommandsTest, ProviderAnswersMaskKeysAndLeaveOutEmptyMembers) {
  struct Case {
    std::string key;
    std::string shown;
  };
  const std::vector<Case> cases = {{std::string(kKey), "__KEYRING__"},
                                   {"", ""},
                                   {"__SUBSCRIPTION_OAUTH__", "__SUBSCRIPTION_OAUTH__"}};
  for (const auto& c : cases) {
    auto saved = save({{"id", "p1"}, {"name", "P"}, {"apiKey", c.key}});
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(saved->at("apiKey"), c.shown) << c.key;
    EXPECT_FALSE(saved->contains("presetId"));
    EXPECT_FALSE(saved->contains("modelCaps"));
    EXPECT_FALSE(saved->contains("apiKeyConfigured"));
  }
  auto with_preset = save({{"id", "p2"}, {"presetId", "deepseek"}, {"models", {"m"}}});
  ASSERT_TRUE(with_preset);
  EXPECT_EQ(with_preset->at("presetId"), "deepseek");
  EXPECT_EQ(with_preset->at("modelCaps").at(0).at("id"), "m");
}

TEST_F(SettingsCommandsTest, ProviderListHidesBrantleAndAddsTheGatewayOnlyWithItsKey) {
  for (const char* id : {"brantle", "Brantle", "tolvane-velmora", "plain"}) {
    ASSERT_TRUE(conn().execute_cached_with(
        "INSERT INTO providers (id, name, base_url, api_key, model, is_default, preset_id, models, api_style, "
        "model_caps) VALUES (?, 'n', 'https://x', '', '', 0, NULL, '[]', 'auto', '[]')",
        std::string(id)));
  }
  const auto ids = [](const nlohmann::json& list) {
    std::vector<std::string> out;
    for (const auto& p : list) out.push_back(p.at("id").get<std::string>());
    return out;
  };
  auto listed = run("get_providers", nlohmann::json::object());
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(ids(*listed), (std::vector<std::string>{"Brantle", "plain"}));

  CredentialSecretStore store;
  ASSERT_TRUE(store.seal_credential(conn(), "tolvane-velmora", "  "));
  EXPECT_EQ(ids(run("list_providers", nlohmann::json::object()).value()),
            (std::vector<std::string>{"Brantle", "plain"}));

  ASSERT_TRUE(store.seal_credential(conn(), "tolvane-velmora", "gw-key-0123456789"));
  put("defaultProviderId", "tolvane-velmora");
  auto with_gateway = run("get_providers", nlohmann::json::object());
  ASSERT_TRUE(with_gateway);
  EXPECT_EQ(ids(*with_gateway), (std::vector<std::string>{"tolvane-velmora", "Brantle", "plain"}));
  const auto& gateway = with_gateway->at(0);
  EXPECT_EQ(gateway.at("name"), "Velmora");
  EXPECT_EQ(gateway.at("apiKey"), "");
  EXPECT_EQ(gateway.at("model"), "");
  EXPECT_EQ(gateway.at("models"), nlohmann::json::array());
  EXPECT_EQ(gateway.at("apiStyle"), "responses");
  EXPECT_EQ(gateway.at("isDefault"), true);
  EXPECT_EQ(with_gateway->dump().find("gw-key-0123456789"), std::string::npos);
}

TEST_F(SettingsCommandsTest, SubscriptionSignInIsSwitchedOff) {
  struct Case {
    std::string_view command;
    nlohmann::json args;
    std::expected<nlohmann::json, std::string> expected;
  };
  const std::vector<Case> cases = {
      {"subscription_auth_start", {{"vendor", "v"}}, std::unexpected("method required")},
      {"subscription_auth_start", {{"vendor", "v"}, {"method", "m"}}, std::unexpected("SUBSCRIPTION_PROVIDERS_DISABLED")},
      {"subscription_auth_finish", {{"pendingId", "p"}}, std::unexpected("SUBSCRIPTION_PROVIDERS_DISABLED")},
      {"subscription_auth_cancel", {{"pendingId", "p"}}, nlohmann::json(false)},
      {"subscription_auth_clear", {{"vendor", "v"}}, std::unexpected("SUBSCRIPTION_PROVIDERS_DISABLED")},
      {"subscription_auth_status", nlohmann::json::object(), std::unexpected("vendor required")},
      {"subscription_auth_status",
       {{"vendor", "v"}},
       nlohmann::json{{"vendor", "v"}, {"compiled", false}, {"runtimeEnabled", false}, {"connected", false},
                      {"expired", false}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run(c.command, c.args), c.expected) << c.command << " " << c.args.dump();
  }
}

// Provider tests and model listings against a loopback provider.
class ProviderProbeTest : public SettingsCommandsTest {
 protected:
  using Reply = fake_llm::FakeReply;
  static Reply json_reply(int status, const nlohmann::json& body) {
    Reply reply;
    reply.status = status;
    reply.content_type = "application/json";
    reply.chunks = {body.dump()};
    return reply;
  }
  static Reply text_reply(int status, std::string body) {
    Reply reply;
    reply.status = status;
    reply.content_type = "text/plain";
    reply.chunks = {std::move(body)};
    return reply;
  }
  static nlohmann::json chat_answer() {
    return {{"choices", {{{"message", {{"role", "assistant"}, {"content", "OK"}}}, {"finish_reason", "stop"}}}}};
  }
  std::string base() const { return server_.url("/v1"); }
  fake_llm::FakeLlmServer server_;
};

TEST_F(ProviderProbeTest, TestUsesTheStoredKeyAndTheChosenProtocol) {
  ASSERT_TRUE(save({{"id", "p1"}, {"baseUrl", base()}, {"apiKey", kKey}, {"model", "m-1"}}));
  server_.script("/v1/chat/completions", {json_reply(200, chat_answer())});
  auto result = run("test_provider", {{"input", {{"providerId", "p1"}, {"apiKey", "__KEYRING__"},
                                                 {"apiStyle", "chat"}, {"baseUrl", base() + "///"}}}});
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->at("ok"), true) << result->dump();
  EXPECT_EQ(result->at("apiStyle"), "chat");
  EXPECT_EQ(result->at("validationLevel"), "basic");
  EXPECT_EQ(result->at("message"), "基础请求通过；完整工具交互以实际任务为准");
  EXPECT_TRUE(result->at("latencyMs").is_number_integer());
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/v1/chat/completions");
  EXPECT_EQ(requests[0].header("authorization"), "Bearer " + std::string(kKey));
  EXPECT_EQ(requests[0].header("accept"), "application/json");
  const auto body = requests[0].json_body();
  EXPECT_EQ(body.at("model"), "m-1");
  EXPECT_EQ(body.at("stream"), false);
  EXPECT_FALSE(body.contains("stream_options"));
}

TEST_F(ProviderProbeTest, KeysHandedOverAgainAfterARestartReachTheProvider) {
  ASSERT_TRUE(save({{"id", "p1"}, {"baseUrl", base()}, {"apiKey", kKey}, {"apiStyle", "chat"}}));
  // A restart without a vault loses the held key; the row still points at the store.
  CredentialSecretStore store;
  ASSERT_TRUE(store.seal_credential(conn(), "p1", ""));
  EXPECT_EQ(column("SELECT api_key FROM providers WHERE id = 'p1'"), "__LOCAL_STORAGE__");
  server_.script("/v1/chat/completions", {json_reply(200, chat_answer())});
  ASSERT_TRUE(run("test_provider", {{"providerId", "p1"}}));
  EXPECT_FALSE(server_.requests().at(0).header("authorization").ends_with(std::string(kKey)));

  ASSERT_TRUE(run("hydrate_local_credentials", {{"entries", {{{"providerId", "p1"}, {"apiKey", kKey}}}}}));
  auto result = run("test_provider", {{"providerId", "p1"}});
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->at("ok"), true) << result->dump();
  EXPECT_EQ(server_.requests().at(1).header("authorization"), "Bearer " + std::string(kKey));
}

// The boot goes on when the vault cannot be initialised: here `secrets` is a
// plain file. Keys then live in this process only, and never in clear anywhere.
class ProviderWithoutVaultTest : public ProviderProbeTest {
 protected:
  void SetUp() override {
    ProviderProbeTest::SetUp();
    credentials::vault::vault_restore(std::nullopt);
    std::filesystem::remove_all(dir_ / "secrets");
    std::ofstream(dir_ / "secrets") << "not a directory";
    auto init = credentials::vault::init(dir_);
    ASSERT_FALSE(init);
    ASSERT_TRUE(init.error().starts_with("无法创建 secrets 目录: ")) << init.error();
  }
  std::int64_t vault_rows() {
    return conn().query_row("SELECT count(*) FROM secret_vault").value().value().get_i64(0).value();
  }
};

TEST_F(ProviderWithoutVaultTest, SavedAndHandedOverKeysReachTheProvider) {
  auto saved = save({{"id", "nv1"}, {"baseUrl", base()}, {"apiKey", kKey}, {"apiStyle", "chat"}});
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved->at("apiKey"), "__KEYRING__");
  EXPECT_EQ(column("SELECT api_key FROM providers WHERE id = 'nv1'"), "__LOCAL_STORAGE__");
  server_.script("/v1/chat/completions", {json_reply(200, chat_answer()), json_reply(200, chat_answer())});
  auto tested = run("test_provider", {{"providerId", "nv1"}});
  ASSERT_TRUE(tested) << tested.error();
  EXPECT_EQ(tested->at("ok"), true) << tested->dump();
  EXPECT_EQ(server_.requests().at(0).header("authorization"), "Bearer " + std::string(kKey));

  // As after a restart: nothing held until the shell hands the key over again.
  CredentialSecretStore store;
  ASSERT_TRUE(store.seal_credential(conn(), "nv1", ""));
  ASSERT_FALSE(store.local_credential("nv1"));
  auto hydrated = run("hydrate_local_credentials", {{"entries", {{{"providerId", "nv1"}, {"apiKey", kKey}}}}});
  ASSERT_TRUE(hydrated) << hydrated.error();
  EXPECT_EQ(*hydrated, (nlohmann::json{{"count", 1}, {"ok", true}}));
  EXPECT_EQ(store.local_credential("nv1"), std::string(kKey));
  auto again = run("test_provider", {{"providerId", "nv1"}});
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(server_.requests().at(1).header("authorization"), "Bearer " + std::string(kKey));

  EXPECT_EQ(vault_rows(), 0);
  EXPECT_EQ(all_rows_text().find(std::string(kKey)), std::string::npos);
  std::ifstream secrets(dir_ / "secrets");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(secrets), {}), "not a directory");
  (void)store.seal_credential(conn(), "nv1", "");
}

TEST_F(ProviderProbeTest, AutomaticStyleMovesOnAfterAProtocolMismatch) {
  server_.script("/v1/responses", {json_reply(405, {{"error", {{"message", "method not allowed"}}}})});
  server_.script("/v1/chat/completions", {json_reply(200, chat_answer())});
  auto result = run("test_provider", {{"baseUrl", base()}, {"apiKey", "k-auto"}, {"model", "m"}});
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->at("ok"), true) << result->dump();
  EXPECT_EQ(result->at("apiStyle"), "chat");
  const auto responses_body = server_.requests().at(0).json_body();
  EXPECT_EQ(responses_body.at("max_output_tokens"), 64);
  EXPECT_EQ(responses_body.at("store"), false);
}

TEST_F(ProviderProbeTest, FailedTestsAreResultsNotCommandFailures) {
  struct Case {
    std::string name;
    std::string style;
    Reply reply;
    std::string message;  // empty: only `ok` false is checked
  };
  const std::vector<Case> cases = {
      {"non-json", "chat", text_reply(200, "hello"), "接口返回非 JSON 响应，模型测试未通过"},
      {"failed-status", "responses", json_reply(200, {{"output", nlohmann::json::array()}, {"status", "failed"}}),
       "接口返回的模型响应不符合所选协议"},
      {"anthropic-shape", "anthropic", json_reply(200, chat_answer()), "接口返回的模型响应不符合所选协议"},
      {"auth", "chat", json_reply(401, {{"error", {{"message", std::string("bad key ") + std::string(kKey)}}}}), ""},
  };
  for (const auto& c : cases) {
    for (const char* path : {"/v1/chat/completions", "/v1/responses", "/v1/messages"}) server_.script(path, {c.reply});
    auto result = run("test_provider", {{"baseUrl", base()}, {"apiKey", kKey}, {"apiStyle", c.style}});
    ASSERT_TRUE(result) << c.name << ": " << result.error();
    EXPECT_EQ(result->at("ok"), false) << c.name;
    EXPECT_TRUE(result->contains("latencyMs")) << c.name;
    if (!c.message.empty()) {
      EXPECT_EQ(result->at("message"), c.message) << c.name;
    }
    EXPECT_EQ(result->dump().find(std::string(kKey)), std::string::npos) << c.name;
  }
  auto unreachable = run("test_provider", {{"baseUrl", "http://127.0.0.1:1/v1"}, {"apiKey", "k"}});
  ASSERT_TRUE(unreachable) << unreachable.error();
  EXPECT_EQ(unreachable->at("ok"), false);
}

TEST_F(ProviderProbeTest, RefusalsBeforeAnyRequest) {
  ASSERT_TRUE(save({{"id", "sub"}, {"baseUrl", base()}, {"apiKey", "__SUBSCRIPTION_OAUTH__"},
                                    {"presetId", "some-preset"}}));
  struct Case {
    std::string_view command;
    nlohmann::json args;
    std::expected<std::string, std::string> outcome;  // value: the result's message; error: the command's
  };
  const std::vector<Case> cases = {
      {"test_provider", {{"apiKey", "k"}}, std::unexpected("baseUrl required")},
      {"fetch_provider_models", {{"baseUrl", "  "}}, std::unexpected("baseUrl required")},
      {"test_provider", {{"providerId", "sub"}}, "SUBSCRIPTION_PROVIDERS_DISABLED"},
      {"fetch_provider_models", {{"id", "sub"}}, std::unexpected("SUBSCRIPTION_PROVIDERS_DISABLED")},
      {"test_provider", {{"input", {{"id", "tolvane-velmora"}}}}, "Tolvane Velmora 宿主凭据 gwKey 未注入"},
      {"test_provider", {{"providerId", "BRANTLE"}}, "Tolvane 宿主账户凭据尚未提供，无法测试连通"},
  };
  for (const auto& c : cases) {
    auto result = run(c.command, c.args);
    if (c.outcome) {
      ASSERT_TRUE(result) << c.args.dump() << " " << result.error();
      EXPECT_EQ(result->at("ok"), false);
      EXPECT_EQ(result->at("message"), *c.outcome) << c.args.dump();
    } else {
      ASSERT_FALSE(result) << c.args.dump();
      EXPECT_EQ(result.error(), c.outcome.error());
    }
  }
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(ProviderProbeTest, ModelListFollowsPagesAndSkipsOfflineAndRepeatedIds) {
  server_.script("/v1/models",
                 {json_reply(200, {{"data", {{{"id", "a"}}, {{"id", "off"}, {"status", "offline"}}, "b"}},
                                   {"has_more", true},
                                   {"last_id", "b"}}),
                  json_reply(200, {{"data", {{{"id", "a"}}, {{"id", " "}}, {{"id", "c"}}}}})});
  auto listed = run("fetch_provider_models", {{"baseUrl", base() + "/"}, {"apiKey", kKey}, {"apiStyle", "chat"}});
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(*listed, (nlohmann::json{"a", "b", "c"}));
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].header("authorization"), "Bearer " + std::string(kKey));
}

TEST_F(ProviderProbeTest, ModelListFailures) {
  struct Case {
    std::vector<Reply> replies;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{json_reply(200, {{"data", {"a"}}, {"has_more", true}, {"last_id", "x"}})}, "模型目录分页未推进"},
      {{json_reply(200, {{"data", {"a"}}, {"has_more", true}})}, "模型目录分页缺少 last_id"},
      {{json_reply(200, {{"items", {"a"}}})}, "模型列表响应缺少 data/models 数组"},
  };
  for (const auto& c : cases) {
    server_.script("/v1/models", c.replies);
    auto listed = run("fetch_provider_models", {{"baseUrl", base()}, {"apiKey", "k"}});
    ASSERT_FALSE(listed) << listed->dump();
    EXPECT_EQ(listed.error(), c.message);
  }
  server_.script("/v1/models", {json_reply(403, {{"error", {{"message", std::string("denied ") + std::string(kKey)}}}})});
  auto denied = run("fetch_provider_models", {{"baseUrl", base()}, {"apiKey", kKey}});
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().find(std::string(kKey)), std::string::npos) << denied.error();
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


TEST_F(SettingsCommandsTest, PositionalProviderDecodesWithDefaults) {
  auto saved = run("save_provider", {{"provider", nlohmann::json::array({"pos", "Pos", "https://x", "", "m"})}});
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved->at("id"), "pos");
  EXPECT_EQ(saved->at("apiStyle"), "auto");
  EXPECT_EQ(saved->at("models"), nlohmann::json::array());
  auto extra = run("save_provider", nlohmann::json::array({"a", "b", "c", "d", "e", false, nullptr, nlohmann::json::array(),
                                                           "auto", nlohmann::json::array(), "extra"}));
  ASSERT_FALSE(extra);
  EXPECT_TRUE(extra.error().starts_with("invalid provider: ")) << extra.error();
}

TEST_F(SettingsCommandsTest, GatewayModelAndProfilesCommands) {
  auto missing = run("set_velmora_model", {{"model", "  "}, {"modelId", "m"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "model required");
  auto set = run("set_velmora_model", {{"modelId", " gpt-5 "}});
  ASSERT_TRUE(set) << set.error();
  EXPECT_EQ(*set, (nlohmann::json{{"ok", true}, {"model", "gpt-5"}}));
  EXPECT_EQ(setting("velmoraModel"), "gpt-5");

  auto profiles = run("get_model_profiles", nlohmann::json::object());
  ASSERT_TRUE(profiles) << profiles.error();
  EXPECT_EQ(*profiles, (nlohmann::json{{"schemaVersion", 1}, {"autoDefault", ""}, {"profiles", nlohmann::json::array()}}));

  auto picker = run("list_model_picker", {{"language", "en"}});
  ASSERT_TRUE(picker) << picker.error();
  EXPECT_EQ(picker->at("models"), nlohmann::json::array());
  EXPECT_EQ(picker->at("auto").at("name"), "Auto");
  EXPECT_EQ(picker->at("defaultSelection"), (nlohmann::json{{"providerId", "__auto__"}, {"modelId", ""}}));
}

TEST_F(SettingsCommandsTest, ResolveHandEnteredModels) {
  auto resolved = run("resolve_provider_models",
                      {{"providerId", " mine "}, {"models", {{{"id", " a "}}, {{"id", "a"}}, {{"id", "b"}, {"name", " B "}}}}});
  ASSERT_TRUE(resolved) << resolved.error();
  ASSERT_EQ(resolved->size(), 2u);
  EXPECT_EQ(resolved->at(0).at("name"), "a");
  EXPECT_EQ(resolved->at(1).at("name"), "B");
  EXPECT_EQ(resolved->at(0).at("providerId"), "mine");
  EXPECT_EQ(resolved->at(0).at("providerName"), "mine");
  EXPECT_EQ(resolved->at(0).at("inputModalities"), nlohmann::json({"text"}));
  EXPECT_TRUE(resolved->at(0).at("contextWindow").is_null());
  auto custom = run("resolve_provider_models", {{"models", {{{"id", "x"}}}}});
  EXPECT_EQ(custom->at(0).at("providerId"), "custom");

  nlohmann::json too_many = nlohmann::json::array();
  for (int i = 0; i < 257; ++i) too_many.push_back({{"id", "m" + std::to_string(i)}});
  for (const auto& bad : {nlohmann::json::object(), nlohmann::json{{"models", nlohmann::json::array()}},
                          nlohmann::json{{"models", too_many}}}) {
    EXPECT_EQ(run("resolve_provider_models", bad).error(), "models must contain 1-256 entries");
  }
  EXPECT_EQ(run("resolve_provider_models", {{"models", {{{"name", "n"}}}}}).error(), "model id must not be empty");
}

TEST_F(SettingsCommandsTest, ProviderListShowsTheGatewayModelsAndStoredChoice) {
  ASSERT_TRUE(conn().execute_cached_with(
      "INSERT INTO providers (id, name, base_url, api_key, model, is_default, preset_id, models, api_style, "
      "model_caps) VALUES ('brantle', 'n', 'https://x', '', '', 0, NULL, '[]', 'auto', '[]'), "
      "('first', 'n', 'https://x', '', '', 0, NULL, '[]', 'auto', '[]')"));
  CredentialSecretStore store;
  ASSERT_TRUE(store.seal_credential(conn(), "tolvane-velmora", "gw-key-list"));
  auto listed = run("get_providers", nlohmann::json::object());
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ(listed->at(0).at("id"), "tolvane-velmora");
  EXPECT_EQ(listed->at(1).at("id"), "first");
  EXPECT_EQ(listed->at(0).at("isDefault"), false);
  (void)store.seal_credential(conn(), "tolvane-velmora", "");
}

TEST_F(ProviderProbeTest, EachWireProtocolSendsTheKeyOnlyToTheEnteredHost) {
  struct Case {
    std::string style;
    std::string path;
    nlohmann::json answer;
    std::string key_header;
  };
  const std::vector<Case> cases = {
      {"chat", "/v1/chat/completions", chat_answer(), "authorization"},
      {"responses", "/v1/responses", {{"output", nlohmann::json::array()}, {"status", "completed"}}, "authorization"},
      {"anthropic", "/v1/messages",
       {{"type", "message"}, {"content", nlohmann::json::array()}, {"stop_reason", "end_turn"}}, "x-api-key"},
  };
  for (const auto& c : cases) {
    // The entered host answers directly: it gets the key.
    server_.script(c.path, {json_reply(200, c.answer)});
    auto direct = run("test_provider", {{"baseUrl", base()}, {"apiKey", kKey}, {"apiStyle", c.style}});
    ASSERT_TRUE(direct) << direct.error();
    EXPECT_EQ(direct->at("ok"), true) << c.style << " " << direct->dump();
    EXPECT_EQ(direct->at("apiStyle"), c.style);
    const auto first = server_.requests().back();
    EXPECT_EQ(first.path, c.path);
    EXPECT_NE(first.header(c.key_header).find(std::string(kKey)), std::string::npos) << c.style;

    // A redirect to another host is followed without the key.
    Reply moved = json_reply(307, nlohmann::json::object());
    moved.headers = {{"Location", server_.url("/moved" + c.path, "localhost")}};
    server_.script(c.path, {moved});
    server_.script("/moved" + c.path, {json_reply(200, c.answer)});
    ASSERT_TRUE(run("test_provider", {{"baseUrl", base()}, {"apiKey", kKey}, {"apiStyle", c.style}}));
    const auto requests = server_.requests();
    const auto& followed = requests.back();
    EXPECT_EQ(followed.path, "/moved" + c.path) << c.style;
    EXPECT_FALSE(followed.has_header("authorization")) << c.style;
    EXPECT_FALSE(followed.has_header("x-api-key")) << c.style;
    for (const auto& request : requests) {
      if (request.path.starts_with("/moved")) {
        EXPECT_EQ(request.body.find(std::string(kKey)), std::string::npos);
      }
    }
  }
}

TEST_F(ProviderProbeTest, CatalogueReadsNamesPricesAndFlags) {
  ASSERT_TRUE(save({{"id", "p1"}, {"name", "Mine"}, {"baseUrl", base()}, {"apiKey", kKey}, {"apiStyle", "chat"}}));
  server_.script("/v1/models",
                 {json_reply(200, {{"data",
                                    {{{"id", "m1"},
                                      {"display_name", "Model One"},
                                      {"owned_by", "acme"},
                                      {"input_cost_per_token", 0.000003},
                                      {"prompt", 2},
                                      {"cost", {{"prompt", 1}, {"cacheWrite", 4}}},
                                      {"is_free", false},
                                      {"context_length", 32000},
                                      {"max_tokens", 4096}},
                                     {{"id", "m2"}, {"inputPointPrice", 2.5}}}}})});
  auto catalog = run("fetch_provider_model_catalog", {{"providerId", "p1"}});
  ASSERT_TRUE(catalog) << catalog.error();
  ASSERT_EQ(catalog->size(), 2u);
  const auto& m1 = catalog->at(0);
  EXPECT_EQ(m1.at("name"), "Model One");
  EXPECT_EQ(m1.at("providerId"), "p1");
  EXPECT_EQ(m1.at("providerName"), "Mine");
  EXPECT_EQ(m1.at("vendor"), "acme");
  EXPECT_EQ(m1.at("free"), false);
  EXPECT_EQ(m1.at("contextWindow"), 32000);
  EXPECT_EQ(m1.at("maxTokens"), 4096);
  EXPECT_DOUBLE_EQ(m1.at("cost").at("input").get<double>(), 2.0);  // the item's own keys first
  EXPECT_DOUBLE_EQ(m1.at("cost").at("cacheWrite").get<double>(), 4.0);
  EXPECT_DOUBLE_EQ(catalog->at(1).at("cost").at("input").get<double>(), 2.5);
  EXPECT_FALSE(catalog->at(1).contains("free"));

  server_.script("/v1/models", {json_reply(200, {{"data", {{{"id", "m3"}, {"input_cost_per_token", 0.000003}}}}})});
  auto unsaved = run("fetch_provider_model_catalog", {{"baseUrl", base()}, {"apiKey", "k"}});
  ASSERT_TRUE(unsaved) << unsaved.error();
  EXPECT_EQ(unsaved->at(0).at("providerName"), "Provider Models");
  EXPECT_NEAR(unsaved->at(0).at("cost").at("input").get<double>(), 3.0, 1e-9);
}

// The gateway as a provider: its model list comes from the loopback gateway.
class GatewayProbeTest : public ProviderProbeTest {
 protected:
  void TearDown() override {
    (void)CredentialSecretStore().seal_credential(conn(), "tolvane-velmora", "");
    ProviderProbeTest::TearDown();
  }
  settings_store_fixture::GatewayBaseOverride gateway_{server_.url("/gw")};
};

TEST_F(GatewayProbeTest, GatewayTestAndModelListUseTheGatewayList) {
  CredentialSecretStore store;
  ASSERT_TRUE(store.seal_credential(conn(), "tolvane-velmora", "gw-probe-key"));
  server_.script("/gw/models", {json_reply(200, {{"data", nlohmann::json::array()}})});
  auto empty = run("test_provider", {{"providerId", "tolvane-velmora"}});
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(empty->at("ok"), false);
  EXPECT_EQ(empty->at("message"), "Velmora 当前没有可用的 LLM 模型");

  ASSERT_TRUE(store.seal_credential(conn(), "tolvane-velmora", "gw-probe-key-2"));
  server_.script("/gw/models",
                 {json_reply(200, {{"data", {{{"id", "gpt-5"}, {"model_type", "llm"}}}}})});
  auto unknown = run("test_provider", {{"providerId", "tolvane-velmora"}, {"model", "nope"}});
  ASSERT_TRUE(unknown) << unknown.error();
  EXPECT_EQ(unknown->at("message"), "Velmora 货架上没有模型 nope，不会自动改用其它模型");

  auto ids = run("fetch_provider_models", {{"providerId", "tolvane-velmora"}});
  ASSERT_TRUE(ids) << ids.error();
  EXPECT_EQ(*ids, nlohmann::json({"gpt-5"}));

  // The cached list now shows in the provider list, with the stored model when listed.
  ASSERT_TRUE(run("set_velmora_model", {{"model", "gpt-5"}}));
  auto listed = run("get_providers", nlohmann::json::object());
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(listed->at(0).at("model"), "gpt-5");
  EXPECT_EQ(listed->at(0).at("models"), nlohmann::json({"gpt-5"}));
  EXPECT_EQ(listed->at(0).at("modelCaps").at(0).at("id"), "gpt-5");
  EXPECT_EQ(listed->dump().find("gw-probe-key"), std::string::npos);

  auto picker = run("list_model_picker", nlohmann::json::object());
  ASSERT_TRUE(picker) << picker.error();
  EXPECT_EQ(picker->at("models").at(0).at("id"), "gpt-5");
  EXPECT_TRUE(std::filesystem::exists(dir_ / "model-profiles.synced.json"));
}

TEST_F(GatewayProbeTest, ContentServiceTestAnswersByAccountState) {
  credentials::account_token_set("acct-token");
  ASSERT_TRUE(repos::put_setting_value(conn(), "account", std::string(R"({"loggedIn":true,"userid":"42"})")));
  auto result = run("test_provider", {{"providerId", "brantle"}});
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->at("message"), "INTL_LLM_UNAVAILABLE: Tolvane 不使用共享 LLM 网关");
  credentials::account_token_clear();
  credentials::forget_identity();
  EXPECT_TRUE(server_.requests().empty());
}

}  // namespace settings_commands_test
}  // namespace hadrel::app::product_dispatch
