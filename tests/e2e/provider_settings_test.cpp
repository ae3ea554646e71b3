// Provider tests, model listings and model pickers as the desktop shell drives
// them over the real binary's pipes, against a loopback provider.
#include "core_fixture.hpp"

#include <fake_llm_server.hpp>

namespace tolvane::e2e {
namespace provider_settings_test {

namespace fake_llm = tolvane::testing::fake_llm;

fake_llm::FakeReply json_reply(int status, const nlohmann::json& body) {
  fake_llm::FakeReply reply;
  reply.status = status;
  reply.content_type = "application/json";
  reply.chunks = {body.dump()};
  return reply;
}

class ProviderSettings : public CoreTest {
 protected:
  void SetUp() override { start(); }
  nlohmann::json invoke(int id, std::string_view command, const nlohmann::json& args) {
    const nlohmann::json request = {{"jsonrpc", "2.0"},
                                    {"id", id},
                                    {"method", "command.invoke"},
                                    {"params", {{"command", command}, {"args", args}}}};
    return call(request.dump());
  }
  fake_llm::FakeLlmServer server_;
};

constexpr const char* kKey = "sk-e2e-settings-0123456789";

TEST_F(ProviderSettings, StoredProviderIsTestedAndListedThroughTheLoopbackProvider) {
  const auto saved = invoke(1, "save_provider",
                            {{"provider",
                              {{"id", "p1"}, {"name", "Loop"}, {"baseUrl", server_.url("/v1")}, {"apiKey", kKey},
                               {"model", "m-1"}, {"apiStyle", "chat"}}}});
  ASSERT_TRUE(saved.contains("result")) << saved.dump();
  EXPECT_EQ(saved["result"]["apiKey"], "__KEYRING__");

  // The provider moves to another host: the test follows without the key.
  fake_llm::FakeReply moved = json_reply(307, nlohmann::json::object());
  moved.headers = {{"Location", server_.url("/moved/chat/completions", "localhost")}};
  server_.script("/v1/chat/completions", {moved});
  server_.script("/moved/chat/completions",
                 {json_reply(401, {{"error", {{"message", "no key"}, {"type", "authentication_error"}}}})});
  const auto tested = invoke(2, "test_provider", {{"providerId", "p1"}, {"apiKey", "__KEYRING__"}});
  ASSERT_TRUE(tested.contains("result")) << tested.dump();
  EXPECT_EQ(tested["result"]["ok"], false);
  EXPECT_EQ(tested.dump().find(kKey), std::string::npos);
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("authorization"), std::string("Bearer ") + kKey);
  EXPECT_EQ(requests[1].path, "/moved/chat/completions");
  EXPECT_FALSE(requests[1].has_header("authorization"));

  server_.script("/v1/chat/completions",
                 {json_reply(200, {{"choices", {{{"message", {{"role", "assistant"}, {"content", "OK"}}},
                                                  {"finish_reason", "stop"}}}}})});
  const auto passed = invoke(3, "test_provider", {{"input", {{"providerId", "p1"}}}});
  EXPECT_EQ(passed["result"]["ok"], true) << passed.dump();
  EXPECT_EQ(passed["result"]["apiStyle"], "chat");

  server_.script("/v1/models", {json_reply(200, {{"data", {{{"id", "m-1"}, {"display_name", "Model One"},
                                                             {"input_cost_per_token", 0.000002}},
                                                            {{"id", "m-2"}, {"status", "offline"}}}}})});
  const auto ids = invoke(4, "fetch_provider_models", {{"providerId", "p1"}});
  EXPECT_EQ(ids["result"], nlohmann::json({"m-1"})) << ids.dump();
  const auto catalog = invoke(5, "fetch_provider_model_catalog", {{"providerId", "p1"}});
  ASSERT_TRUE(catalog.contains("result")) << catalog.dump();
  EXPECT_EQ(catalog["result"][0]["name"], "Model One");
  EXPECT_EQ(catalog["result"][0]["providerName"], "Loop");
  EXPECT_NEAR(catalog["result"][0]["cost"]["input"].get<double>(), 2.0, 1e-9);
  for (const auto& request : server_.requests()) {
    if (request.path.starts_with("/moved")) {
      EXPECT_FALSE(request.has_header("authorization"));
    }
  }
}

TEST_F(ProviderSettings, ProfilesPickerAndHandEnteredModelsWithoutAGatewayKey) {
  const auto profiles = invoke(1, "get_model_profiles", nlohmann::json::object());
  EXPECT_EQ(profiles["result"],
            (nlohmann::json{{"schemaVersion", 1}, {"autoDefault", ""}, {"profiles", nlohmann::json::array()}}));
  const auto picker = invoke(2, "list_model_picker", {{"language", "zh-CN"}});
  ASSERT_TRUE(picker.contains("result")) << picker.dump();
  EXPECT_EQ(picker["result"]["auto"]["nameKey"], "model_picker_auto");
  EXPECT_EQ(picker["result"]["models"], nlohmann::json::array());
  const auto resolved = invoke(3, "resolve_provider_models", {{"models", {{{"id", "x"}, {"name", "X"}}}}});
  EXPECT_EQ(resolved["result"][0]["providerId"], "custom");
  const auto refused = invoke(4, "resolve_provider_models", {{"models", nlohmann::json::array()}});
  EXPECT_EQ(refused["error"]["message"], "models must contain 1-256 entries") << refused.dump();
  const auto model = invoke(5, "set_velmora_model", {{"model", " gpt-5 "}});
  EXPECT_EQ(model["result"], (nlohmann::json{{"model", "gpt-5"}, {"ok", true}}));
  EXPECT_TRUE(server_.requests().empty());
}

}  // namespace provider_settings_test
}  // namespace tolvane::e2e
