#include <hadrel_lib/host/product_dispatch/settings_commands.hpp>

#include <fstream>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <hadrel_credentials/vault_state.hpp>
#include <hadrel_db/main_store_migration.hpp>
#include <hadrel_lib/host/credential_secret_store.hpp>
#include <hadrel_repos/settings_values.hpp>

#include <fake_llm_server.hpp>
#include "../../components/hadrel-repos/tests/repos_test_store.hpp"

namespace fake_llm = tolvane::testing::fake_llm;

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

TEST_F(SettingsCommandsTest, BaseUrlWithCredentialsIsNeverStored) {
  for (const char* url : {"https://user:sk-secret-77@api.example.com/v1", "https://sk-secret-77@api.example.com",
                          "http://:sk-secret-77@api.example.com", " sk-secret-77:x@api.example.com:8080/v1 "}) {
    auto refused = run("save_provider", {{"id", "p1"}, {"baseUrl", url}, {"apiKey", kKey}});
    ASSERT_FALSE(refused) << url;
    EXPECT_EQ(refused.error(), "Base URL 必须是无内嵌凭据的 HTTP(S) 地址") << url;
  }
  EXPECT_EQ(column("SELECT count(*) FROM providers"), "0");
  EXPECT_EQ(all_rows_text().find("sk-secret-77"), std::string::npos);
  // An "@" outside the authority is no credential.
  auto saved = run("save_provider", {{"id", "p1"}, {"baseUrl", "https://api.example.com/v1?team=a@b"}});
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved->at("baseUrl"), "https://api.example.com/v1?team=a@b");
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
  EXPECT_TRUE(presets->at("presets").is_array());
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


TEST_F(SettingsCommandsTest, ProviderAnswersMaskKeysAndLeaveOutEmptyMembers) {
  struct Case {
    std::string key;
    std::string shown;
  };
  const std::vector<Case> cases = {{std::string(kKey), "__KEYRING__"},
                                   {"", ""},
                                   {"__SUBSCRIPTION_OAUTH__", "__SUBSCRIPTION_OAUTH__"}};
  for (const auto& c : cases) {
    auto saved = run("save_provider", {{"id", "p1"}, {"name", "P"}, {"apiKey", c.key}});
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(saved->at("apiKey"), c.shown) << c.key;
    EXPECT_FALSE(saved->contains("presetId"));
    EXPECT_FALSE(saved->contains("modelCaps"));
    EXPECT_FALSE(saved->contains("apiKeyConfigured"));
  }
  auto with_preset = run("save_provider", {{"id", "p2"}, {"presetId", "deepseek"}, {"models", {"m"}}});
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
  ASSERT_TRUE(run("save_provider", {{"id", "p1"}, {"baseUrl", base()}, {"apiKey", kKey}, {"model", "m-1"}}));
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
  ASSERT_TRUE(run("save_provider", {{"id", "p1"}, {"baseUrl", base()}, {"apiKey", kKey}, {"apiStyle", "chat"}}));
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
  auto saved = run("save_provider", {{"id", "nv1"}, {"baseUrl", base()}, {"apiKey", kKey}, {"apiStyle", "chat"}});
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
  ASSERT_TRUE(run("save_provider", {{"id", "sub"}, {"baseUrl", base()}, {"apiKey", "__SUBSCRIPTION_OAUTH__"},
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

}  // namespace settings_commands_test
}  // namespace hadrel::app::product_dispatch
