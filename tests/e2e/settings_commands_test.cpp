// The settings screens' commands as the desktop shell sends them through
// `command.invoke` to the real binary: the settings view, its updates, and
// that no key ever comes back in clear.
#include "core_fixture.hpp"

#include <filesystem>

namespace tolvane::e2e {
namespace settings_commands_test {

class SettingsCommands : public CoreTest {
 protected:
  void SetUp() override { start(); }
  nlohmann::json invoke(std::string_view command, const nlohmann::json& args) {
    const nlohmann::json request = {{"jsonrpc", "2.0"},
                                    {"id", ++id_},
                                    {"method", "command.invoke"},
                                    {"params", {{"command", command}, {"args", args}}}};
    const std::string line = roundtrip(request.dump());
    EXPECT_EQ(line.find(kKey), std::string::npos) << command;
    EXPECT_EQ(line.find(kDecisionKey), std::string::npos) << command;
    return nlohmann::json::parse(line);
  }
  nlohmann::json result(std::string_view command, const nlohmann::json& args) {
    auto answer = invoke(command, args);
    EXPECT_TRUE(answer.contains("result")) << command << ": " << answer.dump();
    return answer.value("result", nlohmann::json());
  }
  static constexpr const char* kKey = "sk-e2e-settings-view-0123456789";
  static constexpr const char* kDecisionKey = "kr-e2e-decision-0123456789";
  int id_ = 0;
};

TEST_F(SettingsCommands, UpdatesRoundTripThroughTheViewWithSecretsMasked) {
  const auto fresh = result("get_settings", nlohmann::json::object());
  EXPECT_TRUE(fresh["workDir"].is_null());
  EXPECT_EQ(fresh["providers"], nlohmann::json::array());

  result("save_provider", {{"provider",
                            {{"id", "p1"}, {"name", "P"}, {"baseUrl", "http://127.0.0.1:1/v1"}, {"apiKey", kKey},
                             {"model", "m-1"}}}});
  const auto updated = result("update_settings", {{"permissionMode", "auto"},
                                                  {"workDir", data_dir_.path()},
                                                  {"defaultProviderId", "p1"},
                                                  {"fallbackProviderIds", {"p1"}},
                                                  {"modelAssignments", {{"chat", {{"providerId", "p1"}, {"modelId", "m-1"}}}}}});
  EXPECT_EQ(updated["permissionMode"], "auto");
  EXPECT_EQ(updated["workDir"], data_dir_.path());
  EXPECT_EQ(updated["defaultProviderId"], "p1");
  EXPECT_EQ(updated["modelAssignments"]["chat"]["modelId"], "m-1");
  ASSERT_EQ(updated["providers"].size(), 1u);
  EXPECT_EQ(updated["providers"][0]["apiKey"], "__KEYRING__");
  EXPECT_EQ(updated["providers"][0]["isDefault"], true);
  EXPECT_EQ(result("get_settings", nullptr), updated);

  const auto system = result("update_system", {{"system", {{"korrin", {{"apiKey", kDecisionKey}}}}}});
  EXPECT_EQ(system["system"]["korrin"]["apiKeyConfigured"], true);
  EXPECT_EQ(system["system"]["korrin"]["apiKey"], "");
  EXPECT_EQ(result("get_settings", nullptr)["system"], system["system"]);

  // A refused write changes nothing and says why.
  const auto refused = invoke("update_settings", {{"permissionMode", "default"}, {"defaultProviderId", "nobody"}});
  EXPECT_EQ(refused["error"]["code"], -32603) << refused.dump();
  EXPECT_EQ(refused["error"]["message"], "provider not found: nobody");
  EXPECT_EQ(result("get_settings", nullptr)["permissionMode"], "auto");
}

TEST_F(SettingsCommands, WorkspacesRulesHooksSandboxAndSpeech) {
  const auto made = result("create_workspace", {{"name", "Project A"}});
  ASSERT_TRUE(made["path"].is_string());
  EXPECT_TRUE(std::filesystem::is_directory(made["path"].get<std::string>()));
  EXPECT_EQ(made["workDir"], made["path"]);
  EXPECT_EQ(invoke("create_workspace", {{"name", "a/b"}})["error"]["message"], "工作空间名称包含无效字符");

  result("save_permission_rule", {{"tool", "run_command"}, {"action", "Deny"}, {"sessionId", "s1"}});
  EXPECT_EQ(result("list_permission_rules", nullptr),
            nlohmann::json::parse(
                R"([{"action":"deny","sessionId":"s1","storageKey":"@s/s1/run_command","tool":"run_command"}])"));

  const nlohmann::json hooks = {
      {"hooks", {{"RunFailed", {{{"matcher", nullptr}, {"hooks", {{{"type", "command"}, {"command", "true"}}}}}}}}}};
  EXPECT_EQ(result("update_run_hooks", {{"hooks", hooks}})["hooks"]["RunFailed"][0]["hooks"][0]["command"], "true");
  const auto tested = result("test_run_hooks", {{"eventName", "RunFailed"}});
  ASSERT_EQ(tested.size(), 1u);
  EXPECT_EQ(tested[0]["event"], "RunFailed");
  EXPECT_EQ(tested[0]["ok"], false);
  EXPECT_EQ(invoke("test_run_hooks", {{"eventName", 1}})["error"]["message"], "eventName is required");

  const auto sandbox = result("get_sandbox_status", nullptr);
  EXPECT_EQ(sandbox["platform"], "linux");
  EXPECT_EQ(sandbox["workDir"], std::filesystem::canonical(made["path"].get<std::string>()).string());
  EXPECT_TRUE(sandbox["recentDenies"].is_array());

  EXPECT_EQ(result("list_tts_options", nullptr)["status"], "forbidden");
  const auto speech = invoke("get_tts_preference", nullptr);
  EXPECT_EQ(speech["error"]["data"]["code"], "TTS_FORBIDDEN") << speech.dump();
}

}  // namespace settings_commands_test
}  // namespace tolvane::e2e
