// The agent's settings tool inside a real run: the fake model calls
// manage_settings and the change reaches the settings store.
#include <hadrel_db/connection.hpp>

#include <fake_llm_server.hpp>
#include <fake_llm_wires.hpp>

#include "agent_run_driver.hpp"

namespace tolvane::e2e {
namespace {

namespace fake_llm = tolvane::testing::fake_llm;
using nlohmann::json;

class SettingsToolRuns : public AgentRunTest {
 protected:
  void SetUp() override {
    start();
    session_ = create_session();
    ASSERT_FALSE(session_.empty());
  }
  json context(const std::string& run_id) {
    return {{"sessionId", session_}, {"runId", run_id}, {"modelSelection", {{"providerId", "fake"}, {"modelId", "fake-model"}}}};
  }
  std::optional<std::string> stored(const std::string& key) {
    auto conn = hadrel::db::open_db_connection(data_dir_.path() + "/db/hadrel.sqlite");
    if (!conn) return std::nullopt;
    auto params = hadrel::db::db_params(key);
    if (!params) return std::nullopt;
    auto row = conn->query_row("SELECT value FROM settings WHERE key = ?", std::move(*params));
    if (!row || !*row) return std::nullopt;
    return (*row)->get_string(0).value_or("");
  }

  fake_llm::FakeLlmServer server_;
  std::string session_;
};

TEST_F(SettingsToolRuns, TheModelChangesALowRiskSettingThroughTheTool) {
  const fake_llm::Wire wire = fake_llm::Wire::chat;
  save_default_provider(server_.url(fake_llm::wire_base(wire)), fake_llm::wire_style(wire));
  server_.script(fake_llm::wire_path(wire),
                 {fake_llm::wire_tool_call_reply(wire, "call_s", "manage_settings",
                                                 {{"plane", "core"}, {"action", "set"}, {"patch", {{"language", "en"}}}}),
                  fake_llm::wire_text_reply(wire, {"done"})});
  ASSERT_TRUE(start_run("switch the language to English", context("settings-run")).contains("result"));
  // A write that widens nothing may still ask the user, by the run's permission mode: approve it then.
  std::string results;
  for (;;) {
    const auto next = wait_for_event("settings-run", {"permission_request", "tool_result", "tool_result_error", "done"});
    ASSERT_TRUE(next);
    const std::string type = agent_event_type(*next);
    if (type == "done") break;
    const json payload = (*next)["params"]["payload"];
    if (type == "permission_request") {
      EXPECT_EQ(payload["permissionScope"], "manage_settings:set");
      EXPECT_EQ(payload["kind"], "settings");
      EXPECT_TRUE(result_of("approval.resolve", {{"requestId", payload["requestId"]}, {"approved", true}}).is_object());
    } else {
      results += payload.dump();
    }
  }
  expect_no_key_leak({});
  EXPECT_NE(results.find("已写入：language"), std::string::npos) << results;
  const auto preferences = stored("preferences");
  ASSERT_TRUE(preferences);
  EXPECT_EQ(json::parse(*preferences).value("language", ""), "en");
}

}  // namespace
}  // namespace tolvane::e2e
