// The settings documents, workspaces, permission rules, run hooks and sandbox
// status commands of the settings group, on a migrated store.
#include <hadrel_lib/host/product_dispatch/settings_commands.hpp>

#include <atomic>
#include <filesystem>
#include <utility>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <hadrel_agent_core/sandbox/sandbox_status.hpp>
#include <hadrel_lib/host/credential_secret_store.hpp>
#include <hadrel_lib/settings/settings_port.hpp>
#include <hadrel_repos/permission_rules.hpp>
#include <hadrel_repos/providers_repo.hpp>
#include <hadrel_repos/settings_values.hpp>

#include "../src/host/product_dispatch/settings_command_parts.hpp"
#include "settings_store_fixture.hpp"

namespace hadrel::app::product_dispatch {
namespace settings_group_commands_test {

class SettingsGroupTest : public settings_store_fixture::SettingsCommandStoreTest {
 protected:
  CommandResult test_hooks(nlohmann::json args, hooks::RunHookHandlersRunner runner) {
    boost::asio::io_context io;
    auto future = boost::asio::co_spawn(io, run_test_run_hooks(*core_, args, std::move(runner)), boost::asio::use_future);
    io.run();
    return future.get();
  }
  nlohmann::json ok(std::string_view name, nlohmann::json args) {
    auto out = run(name, std::move(args));
    EXPECT_TRUE(out) << name << ": " << out.error();
    return out.value_or(nlohmann::json());
  }
  std::optional<std::string> setting(std::string_view key) { return repos::get_setting_value(conn(), key).value(); }
};

constexpr std::string_view kSecret = "sk-group-0123456789abcdef";

TEST_F(SettingsGroupTest, GetSettingsAnswersTheViewWithKeysMasked) {
  save_provider("p1", std::string(kSecret));
  save_provider("brantle", "sk-content");
  const auto view = ok("get_settings", nullptr);
  EXPECT_EQ(view.dump().find(kSecret), std::string::npos);
  ASSERT_EQ(view["providers"].size(), 1u);
  EXPECT_EQ(view["providers"][0]["apiKey"], "__KEYRING__");
  EXPECT_EQ(view["defaultWorkDir"], core_->paths.workspace_dir.string());
  EXPECT_EQ(view["system"]["korrin"]["apiKey"], "");
  EXPECT_EQ(view["system"]["korrin"]["apiKeyConfigured"], false);
}

TEST_F(SettingsGroupTest, UpdateSettingsWritesItsKeysAndAnswersTheView) {
  save_provider("p1", "k1");
  save_provider("p2", "k2");
  const auto view = ok("update_settings", {{"permissionMode", "auto"},
                                           {"workDir", "/tmp/w"},
                                           {"defaultProviderId", "p2"},
                                           {"fallbackProviderIds", {"p1"}},
                                           {"modelAssignments", {{"chat", {{"providerId", "p1"}, {"modelId", "m"}}}}},
                                           {"model_assignments", {{"chat", {{"providerId", "p2"}, {"modelId", "x"}}}}}});
  EXPECT_EQ(view["permissionMode"], "auto");
  EXPECT_EQ(view["workDir"], "/tmp/w");
  EXPECT_EQ(view["defaultProviderId"], "p2");
  EXPECT_EQ(view["fallbackProviderIds"], nlohmann::json({"p1"}));
  EXPECT_EQ(view["modelAssignments"]["chat"]["providerId"], "p1");
  EXPECT_EQ(view["providers"][1]["isDefault"], true);

  // Wrong types are ignored; null removes the working directory and the default provider.
  const auto cleared = ok("update_settings", {{"permissionMode", 5}, {"workDir", nullptr}, {"defaultProviderId", nullptr}});
  EXPECT_EQ(cleared["permissionMode"], "auto");
  EXPECT_TRUE(cleared["workDir"].is_null());
  EXPECT_EQ(setting("defaultProviderId"), std::nullopt);
  EXPECT_EQ(cleared["providers"][1]["isDefault"], false);

  const auto same = ok("update_settings", {{"workDir", 7}});
  EXPECT_TRUE(same["workDir"].is_null());
  const auto snake = ok("update_settings", {{"model_assignments", {{"chat", {{"providerId", "p2"}, {"modelId", "x"}}}}}});
  EXPECT_EQ(snake["modelAssignments"]["chat"]["providerId"], "p2");
  // A params value that is not an object changes nothing.
  EXPECT_EQ(ok("update_settings", nlohmann::json::array({1, 2})), snake);
  EXPECT_EQ(ok("get_settings", nullptr), snake);
}

TEST_F(SettingsGroupTest, UpdateSettingsIsOneWriteUnit) {
  ok("update_settings", {{"permissionMode", "default"}});
  auto refused = run("update_settings", {{"permissionMode", "auto"}, {"workDir", "/w"}, {"defaultProviderId", "nobody"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "provider not found: nobody");
  EXPECT_EQ(setting("permissionMode"), "default");
  EXPECT_EQ(setting("workDir"), std::nullopt);
}

TEST_F(SettingsGroupTest, MarketplaceSettingsFollowEveryLoadAndPatch) {
  static std::atomic<int> told{0};
  static std::atomic<bool> last_enabled{false};
  static const bool registered = [] {
    settings::add_marketplace_settings_listener([](const types::SystemSettings& s) {
      ++told;
      last_enabled = s.sensitive_path_guard;
    });
    return true;
  }();
  ASSERT_TRUE(registered);
  const int before = told;
  ok("get_settings", nullptr);
  EXPECT_EQ(told, before + 1);
  ok("update_system", {{"sensitivePathGuard", false}});
  EXPECT_EQ(told, before + 2);
  EXPECT_FALSE(last_enabled);
}

TEST_F(SettingsGroupTest, SectionDocumentsAcceptTheBareAndTheWrappedForm) {
  const nlohmann::json prefs = ok("get_settings", nullptr)["preferences"];
  nlohmann::json changed = prefs;
  changed["theme"] = "dark";
  const auto wrapped = ok("update_preferences", {{"preferences", changed}});
  const std::optional<std::string> stored = setting("preferences");
  ok("update_preferences", prefs);
  const auto bare = ok("update_preferences", changed);
  EXPECT_EQ(setting("preferences"), stored);
  EXPECT_EQ(wrapped["preferences"], bare["preferences"]);
  EXPECT_EQ(bare["preferences"]["theme"], "dark");

  const auto profile = ok("update_profile", {{"profile", {{"displayName", "Ada"}}}});
  EXPECT_EQ(profile["profile"]["displayName"], "Ada");

  // A value the document's reader refuses leaves the stored document as it was.
  auto refused = run("update_preferences", {{"theme", 42}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(setting("preferences"), stored);

  // The workbench's default mode becomes the system's work mode in the same write.
  nlohmann::json workbench = ok("get_settings", nullptr)["workbench"];
  workbench["modes"] = nlohmann::json::parse(
      R"([{"id":"general","enabled":true,"isDefault":false},{"id":"coding","enabled":false,"isDefault":true}])");
  const auto benched = ok("update_workbench", workbench);
  EXPECT_EQ(benched["workbench"]["modes"][1]["enabled"], true);
  EXPECT_EQ(benched["system"]["workbenchMode"], "coding");

  // Tool hook rules are stored as they came, unchecked.
  const nlohmann::json rules = nlohmann::json::array({{{"anything", true}}});
  ok("update_tool_hooks", {{"rules", rules}});
  EXPECT_EQ(setting("toolHooks"), rules.dump());
}

TEST_F(SettingsGroupTest, SystemPatchIsMergedAndTheDecisionKeyNeverShows) {
  const auto view = ok("update_system", {{"system", {{"korrin", {{"apiKey", std::string(kSecret)}}}}}});
  EXPECT_EQ(view.dump().find(kSecret), std::string::npos);
  EXPECT_EQ(view["system"]["korrin"]["apiKeyConfigured"], true);
  EXPECT_EQ(view["system"]["korrin"]["apiKey"], "");
  const auto bare = ok("update_system", {{"sandboxProfile", "strict"}});
  EXPECT_EQ(bare["system"]["sandboxProfile"], "strict");
  EXPECT_EQ(bare["system"]["korrin"]["apiKeyConfigured"], true);
  EXPECT_FALSE(run("update_system", {{"sandboxProfile", 3}}));
}

TEST_F(SettingsGroupTest, ComputerUseUpdateTellsTheServiceAndAnswersTheMaskedSnapshot) {
  save_provider("brantle", std::string(kSecret));
  std::atomic<int> told{0};
  settings::set_computer_use_settings_applier([&](const types::ComputerUseSettings&) { ++told; });
  const nlohmann::json current = ok("get_settings", nullptr)["computerUse"];
  for (const char* name : {"update_computer_use", "update_computer_use_settings"}) {
    const auto snapshot = ok(name, {{"computerUse", current}});
    // Not the view: the content-service provider stays, but its key is masked.
    ASSERT_EQ(snapshot["providers"].size(), 1u) << name;
    EXPECT_EQ(snapshot["providers"][0]["apiKey"], "__KEYRING__");
    EXPECT_EQ(snapshot["computerUse"], current);
    EXPECT_EQ(snapshot["system"]["korrin"]["apiKey"], "");
  }
  settings::set_computer_use_settings_applier(nullptr);
  EXPECT_EQ(told, 2);
}

TEST_F(SettingsGroupTest, CreateWorkspaceChecksTheNameAndSelectsTheFolder) {
  const std::string long_name(81, 'a');
  for (const auto& [name, error] : std::vector<std::pair<nlohmann::json, std::string>>{
           {"  ", "name required"},
           {7, "name required"},
           {"a/b", "工作空间名称包含无效字符"},
           {"..", "工作空间名称包含无效字符"},
           {".", "工作空间名称包含无效字符"},
           {"a\x7f", "工作空间名称包含无效字符"},
           {"what?", "工作空间名称包含无效字符"},
           {long_name, "工作空间名称包含无效字符"}}) {
    auto out = run("create_workspace", {{"name", name}});
    ASSERT_FALSE(out) << name;
    EXPECT_EQ(out.error(), error) << name;
  }
  const std::string eighty = "工" + std::string(79, 'b');
  const auto made = ok("create_workspace", {{"name", " " + eighty + " "}});
  const std::string path = (core_->paths.workspace_dir / eighty).string();
  EXPECT_EQ(made["path"], path);
  EXPECT_EQ(made["workDir"], path);
  EXPECT_TRUE(std::filesystem::is_directory(path));
  EXPECT_TRUE(made.contains("providers"));
  // An existing folder is accepted and selected.
  ok("update_settings", {{"workDir", "/elsewhere"}});
  EXPECT_EQ(ok("create_workspace", {{"name", eighty}})["workDir"], path);
  EXPECT_EQ(setting("workDir"), path);
}

TEST_F(SettingsGroupTest, PermissionRulesAreSavedListedAndRemovedByTheirKey) {
  EXPECT_EQ(run("save_permission_rule", {{"tool", "read_file"}, {"action", "allowed"}}).error(),
            "action must be allow or deny");
  EXPECT_EQ(run("save_permission_rule", {{"action", "allow"}}).error(), "tool required");
  EXPECT_EQ(run("save_permission_rule", {{"tool", "t"}}).error(), "action required");
  // Runs drop the rules they hold whenever a rule is saved or removed.
  std::uint64_t revision = core_->connection->permission_rules_revision();
  const auto moved = [&] {
    const std::uint64_t now = core_->connection->permission_rules_revision();
    return std::exchange(revision, now) != now;
  };
  EXPECT_EQ(ok("save_permission_rule", {{"tool", " read_file "}, {"action", "Allow"}}),
            (nlohmann::json{{"tool", "read_file"}, {"action", "allow"}, {"sessionId", nullptr}, {"storageKey", "read_file"}}));
  EXPECT_TRUE(moved());
  const auto scoped = ok("save_permission_rule", {{"tool", "run_command"}, {"action", "DENY"}, {"sessionId", "s1"}});
  EXPECT_EQ(scoped["storageKey"], "@s/s1/run_command");
  EXPECT_EQ(scoped["sessionId"], "s1");
  EXPECT_TRUE(moved());

  EXPECT_EQ(ok("list_permission_rules", nullptr),
            nlohmann::json::parse(R"([{"action":"deny","sessionId":"s1","storageKey":"@s/s1/run_command","tool":"run_command"},
                                      {"action":"allow","tool":"read_file"}])"));
  EXPECT_EQ(ok("remove_permission_rule", {{"tool", "@s/s1/run_command"}}), (nlohmann::json{{"ok", true}}));
  EXPECT_TRUE(moved());
  EXPECT_EQ(ok("remove_permission_rule", {{"id", "no-such-rule"}}), (nlohmann::json{{"ok", true}}));
  EXPECT_EQ(run("remove_permission_rule", nlohmann::json::object()).error(), "id required");
  EXPECT_EQ(ok("list_permission_rules", nullptr).size(), 1u);
}

TEST_F(SettingsGroupTest, RunHooksAreReplacedWholeAndRefusedDocumentsStoreNothing) {
  const auto wrapped = ok("update_run_hooks", {{"hooks", {{"hooks", nlohmann::json::object()}}}});
  const auto stored_wrapped = setting("hooks");
  const auto bare = ok("update_run_hooks", {{"hooks", nlohmann::json::object()}});
  EXPECT_EQ(wrapped, bare);
  EXPECT_EQ(setting("hooks"), stored_wrapped);
  EXPECT_EQ(bare, nlohmann::json::parse(R"({"hooks":{}})"));

  const nlohmann::json one = {
      {"hooks", {{"RunStarted", {{{"hooks", {{{"type", "command"}, {"command", "true"}, {"extra", 1}}}}}}}}}};
  const auto saved = ok("update_run_hooks", one);
  EXPECT_EQ(saved["hooks"]["RunStarted"][0]["hooks"][0]["command"], "true");
  EXPECT_TRUE(saved["hooks"]["RunStarted"][0]["matcher"].is_null());
  const auto after_one = setting("hooks");

  auto odd = run("update_run_hooks", {{"hooks", {{"RunStarted", {{{"hooks", {{{"type", "ftp"}}}}}}}}}});
  ASSERT_FALSE(odd);
  EXPECT_NE(odd.error().find("expected `command` or `http`"), std::string::npos) << odd.error();
  auto unknown_event = run("update_run_hooks", {{"hooks", {{"Whenever", nlohmann::json::array()}}}});
  ASSERT_FALSE(unknown_event);
  EXPECT_EQ(unknown_event.error(), "unsupported hook event: Whenever");
  EXPECT_EQ(run("update_run_hooks", {{"other", 1}}).error(), "missing field `hooks`");
  EXPECT_EQ(setting("hooks"), after_one);
}

// Handlers finish after the given delays (milliseconds), keyed by their command.
hooks::RunHookHandlersRunner delayed_runner(std::map<std::string, int> delays) {
  return [delays](hooks::RunHookEvent event,
                  std::vector<repos::RunHookHandler> handlers) -> boost::asio::awaitable<std::vector<hooks::RunHookOutcome>> {
    const auto& command = std::get<repos::RunHookCommand>(handlers.at(0)).command;
    if (command == "explode") throw std::runtime_error("handler task panicked");
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    timer.expires_after(std::chrono::milliseconds(delays.at(command)));
    co_await timer.async_wait(boost::asio::use_awaitable);
    hooks::RunHookOutcome outcome;
    outcome.event = event.hook_event_name;
    outcome.handler_type = "command";
    outcome.ok = true;
    outcome.status = 0;
    outcome.stdout_text = command;
    co_return std::vector<hooks::RunHookOutcome>{outcome};
  };
}

TEST_F(SettingsGroupTest, HookTestRunsTheStoredHandlersAndAnswersInConfigurationOrder) {
  EXPECT_EQ(run("test_run_hooks", {{"eventName", 5}}).error(), "eventName is required");
  EXPECT_EQ(run("test_run_hooks", nlohmann::json::object()).error(), "eventName is required");
  EXPECT_EQ(run("test_run_hooks", {{"eventName", "runfailed"}}).error(), "unsupported hook event: runfailed");
  EXPECT_EQ(ok("test_run_hooks", {{"event_name", "RunStarted"}}), nlohmann::json::array());

  auto command = [](const char* text) { return nlohmann::json{{"type", "command"}, {"command", text}}; };
  ok("update_run_hooks",
     {{"hooks",
       {{"RunFinished", {{{"hooks", {command("slow"), command("fast"), command("explode")}}}}},
        {"RunStarted", {{{"hooks", {command("fast")}}}}}}}});
  // "slow" ends well after "fast"; the answer keeps configuration order all the same.
  const auto records = test_hooks({{"eventName", "RunFinished"}}, delayed_runner({{"slow", 30}, {"fast", 1}}));
  ASSERT_TRUE(records) << records.error();
  ASSERT_EQ(records->size(), 3u);
  EXPECT_EQ((*records)[0]["stdout"], "slow");
  EXPECT_EQ((*records)[1]["stdout"], "fast");
  EXPECT_EQ((*records)[0]["event"], "RunSucceeded");
  EXPECT_EQ((*records)[2], (nlohmann::json{{"event", "RunSucceeded"},
                                           {"handlerType", "internal"},
                                           {"ok", false},
                                           {"status", nullptr},
                                           {"stdout", ""},
                                           {"stderr", ""},
                                           {"error", "handler task panicked"}}));

  // This build does not run handler commands: the record says so, it is no success.
  const auto unavailable = ok("test_run_hooks", {{"eventName", "RunStarted"}});
  ASSERT_EQ(unavailable.size(), 1u);
  EXPECT_EQ(unavailable[0]["ok"], false);
  EXPECT_EQ(unavailable[0]["handlerType"], "command");
  EXPECT_TRUE(unavailable[0]["error"].get<std::string>().starts_with("NOT_AVAILABLE_IN_BUILD"));
}

TEST_F(SettingsGroupTest, SandboxStatusFollowsTheStoredSettings) {
  ok("update_settings", {{"permissionMode", "auto"}, {"workDir", dir_.string()}});
  const auto status = ok("get_sandbox_status", {{"ignored", true}});
  EXPECT_EQ(status["platform"], "linux");
  EXPECT_EQ(status["permissionMode"], "auto");
  EXPECT_EQ(status["workDir"], std::filesystem::canonical(dir_).string());
  EXPECT_EQ(status["appDataDir"].is_string(), true);
  EXPECT_TRUE(status["support"].is_string());
  EXPECT_TRUE(status["osSandboxSupported"].is_boolean());
  EXPECT_TRUE(status["recentDenies"].is_array());
  EXPECT_EQ(status["caps"]["profile"], "workspace");

  ok("update_system", {{"sandboxProfile", "bogus"}});
  auto refused = run("get_sandbox_status", nullptr);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("invalid_sandbox_profile: ")) << refused.error();
}

TEST(SandboxStatusAnswer, OptionalMembersAppearOnlyWithAValue) {
  agent_core::SandboxStatus status;
  status.platform = "linux";
  status.support = {true, false, "Linux · host_policy"};
  status.recent_denies = {{"2024-05-01T08:30:00+00:00", "denied", ""}, {"2024-05-01T08:30:01+00:00", "denied", "/etc"}};
  status.fs_deny_count = 2;
  auto out = sandbox_status_answer(status);
  EXPECT_FALSE(out["caps"].contains("degradeReason"));
  EXPECT_EQ(out["recentDenies"][0], (nlohmann::json{{"ts", "2024-05-01T08:30:00+00:00"}, {"reason", "denied"}}));
  EXPECT_EQ(out["recentDenies"][1]["path"], "/etc");
  EXPECT_EQ(out["support"], "partial");
  EXPECT_EQ(out["fsDenyCount"], 2);
  EXPECT_EQ(out.size(), 22u);
  EXPECT_EQ(out["caps"].size(), 10u);

  status.caps.degrade_reason = "weaker";
  status.support = {false, false, "x"};
  out = sandbox_status_answer(status);
  EXPECT_EQ(out["caps"]["degradeReason"], "weaker");
  EXPECT_EQ(out["support"], "policy_only");
}

// Every command of the group with arguments that take its main path: the kind
// of value it answers, or the start of its failure text.
TEST_F(SettingsGroupTest, EveryCommandAnswersItsShape) {
  enum class Shape { view, object, array, boolean, failure };
  struct Case {
    std::string_view command;
    nlohmann::json args;
    Shape shape;
    std::vector<std::string> members{};  // for objects; for failures the text's start
  };
  const std::vector<std::string> view_members = {"providers", "system", "hooks", "workDir", "modelAssignments"};
  const std::string denied = R"({"code":"TTS_FORBIDDEN")";
  const std::vector<Case> cases = {
      {"get_settings", nullptr, Shape::view},
      {"update_settings", {{"permissionMode", "default"}}, Shape::view},
      {"update_system", {{"system", nlohmann::json::object()}}, Shape::view},
      {"update_profile", {{"profile", nlohmann::json::object()}}, Shape::view},
      {"update_preferences", {{"preferences", nlohmann::json::object()}}, Shape::view},
      {"update_workbench", {{"workbench", {{"modes", nlohmann::json::array()}}}}, Shape::view},
      {"update_computer_use", {{"computerUse", nlohmann::json::object()}}, Shape::view},
      {"update_computer_use_settings", nlohmann::json::object(), Shape::view},
      {"update_tool_hooks", {{"rules", nlohmann::json::array()}}, Shape::view},
      {"update_run_hooks", {{"hooks", nlohmann::json::object()}}, Shape::object, {"hooks"}},
      {"test_run_hooks", {{"eventName", "RunWaiting"}}, Shape::array},
      {"create_workspace", {{"name", "w1"}}, Shape::view},
      {"get_sandbox_status", nullptr, Shape::object, {"platform", "caps", "recentDenies", "crossPlatformNoteKey"}},
      {"save_permission_rule", {{"tool", "t"}, {"action", "deny"}}, Shape::object, {"tool", "action", "sessionId", "storageKey"}},
      {"list_permission_rules", nullptr, Shape::array},
      {"remove_permission_rule", {{"tool", "t"}}, Shape::object, {"ok"}},
      {"get_providers", nullptr, Shape::array},
      {"list_providers", nullptr, Shape::array},
      {"save_provider",
       {{"provider", {{"id", "p9"}, {"name", "P"}, {"baseUrl", "https://a.example/v1"}, {"apiKey", ""}, {"model", "m"}}}},
       Shape::object,
       {"id", "apiKey", "models"}},
      {"delete_provider", {{"id", "p9"}}, Shape::object, {"ok"}},
      {"test_provider", {{"input", {{"baseUrl", "http://127.0.0.1:1/v1"}, {"apiKey", "k"}, {"model", "m"}}}},
       Shape::object, {"ok", "message", "latencyMs"}},
      {"fetch_provider_models", {{"baseUrl", "not a url"}}, Shape::failure, {""}},
      {"fetch_provider_model_catalog", {{"baseUrl", "not a url"}}, Shape::failure, {""}},
      {"resolve_provider_models", {{"models", {{{"id", "gpt-4o"}}}}}, Shape::array},
      {"list_provider_presets", nullptr, Shape::object, {"presets"}},
      {"list_model_picker", nullptr, Shape::object, {}},
      {"get_model_profiles", nullptr, Shape::object, {}},
      {"set_velmora_model", {{"model", " m1 "}}, Shape::object, {"ok", "model"}},
      {"list_tts_options", nullptr, Shape::object, {"status", "defaultModelId", "models"}},
      {"get_tts_preference", nullptr, Shape::failure, {denied}},
      {"set_tts_preference", {{"modelId", ""}, {"voiceId", ""}}, Shape::failure, {denied}},
      {"subscription_auth_start", {{"vendor", "v"}, {"method", "m"}}, Shape::failure, {"SUBSCRIPTION_PROVIDERS_DISABLED"}},
      {"subscription_auth_finish", {{"pendingId", "p"}}, Shape::failure, {"SUBSCRIPTION_PROVIDERS_DISABLED"}},
      {"subscription_auth_cancel", {{"pendingId", "p"}}, Shape::boolean},
      {"subscription_auth_status", {{"vendor", "v"}}, Shape::object, {"vendor", "compiled", "connected"}},
      {"subscription_auth_clear", {{"vendor", "v"}}, Shape::failure, {"SUBSCRIPTION_PROVIDERS_DISABLED"}},
      {"hydrate_local_credentials", {{"entries", nlohmann::json::array()}}, Shape::object, {"ok", "count"}},
  };
  ASSERT_EQ(cases.size(), 37u);
  for (const Case& c : cases) {
    const auto out = run(c.command, c.args);
    switch (c.shape) {
      case Shape::view:
        ASSERT_TRUE(out) << c.command << ": " << out.error();
        for (const auto& member : view_members) EXPECT_TRUE(out->contains(member)) << c.command << " " << member;
        break;
      case Shape::object:
        ASSERT_TRUE(out) << c.command << ": " << out.error();
        EXPECT_TRUE(out->is_object()) << c.command;
        for (const auto& member : c.members) EXPECT_TRUE(out->contains(member)) << c.command << " " << member;
        break;
      case Shape::array:
        ASSERT_TRUE(out) << c.command << ": " << out.error();
        EXPECT_TRUE(out->is_array()) << c.command;
        break;
      case Shape::boolean:
        ASSERT_TRUE(out) << c.command << ": " << out.error();
        EXPECT_EQ(*out, false) << c.command;
        break;
      case Shape::failure:
        ASSERT_FALSE(out) << c.command << ": " << out->dump();
        EXPECT_TRUE(out.error().starts_with(c.members.at(0))) << c.command << ": " << out.error();
        break;
    }
  }
  EXPECT_EQ(run("get_everything", nullptr).error(), "internal product_dispatch: unhandled get_everything");
}

}  // namespace settings_group_commands_test
}  // namespace hadrel::app::product_dispatch
