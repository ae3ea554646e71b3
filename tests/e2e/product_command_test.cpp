// `command.invoke` as the desktop shell drives it over the real binary's pipes.
#include "core_fixture.hpp"

namespace tolvane::e2e {
namespace {

class ProductCommands : public CoreTest {
 protected:
  void SetUp() override { start(); }
};

TEST_F(ProductCommands, CatalogueComesBackWithVersions) {
  const auto answer =
      call(R"({"jsonrpc":"2.0","id":1,"method":"command.invoke","params":{"command":" list_product_commands "}})");
  const auto& result = answer["result"];
  EXPECT_EQ(result["coreVersion"], "0.2.17");
  EXPECT_EQ(result["protocolVersion"], 1);
  EXPECT_EQ(result["commands"].size(), 393u);
  EXPECT_EQ(result["commands"][0], "abort_run");
}

TEST_F(ProductCommands, CodedFailuresCarryTheirCodeInData) {
  struct Case {
    std::string command;
    std::string code;
  };
  for (const Case& c : {Case{"no_such_command", "unknown-command"}, Case{"inject_text", "desktop-only"},
                        Case{"list_skills", "NOT_AVAILABLE_IN_BUILD"}}) {
    const auto answer = call(fmt::format(
        R"({{"jsonrpc":"2.0","id":2,"method":"command.invoke","params":{{"command":"{}","args":{{}}}}}})", c.command));
    EXPECT_EQ(answer["error"]["code"], -32603) << c.command;
    EXPECT_EQ(answer["error"]["data"]["code"], c.code) << c.command;
  }
  const auto bare =
      call(R"({"jsonrpc":"2.0","id":3,"method":"command.invoke","params":{"command":"sync_run_now"}})");
  EXPECT_EQ(bare["error"]["message"], "cloud-sync feature is not enabled in this build");
  EXPECT_FALSE(bare["error"].contains("data"));
}

TEST_F(ProductCommands, ProviderKeysNeverComeBackInClear) {
  const std::string key = "sk-e2e-0123456789abcdef";
  const auto saved = call(fmt::format(
      R"({{"jsonrpc":"2.0","id":4,"method":"command.invoke","params":{{"command":"save_provider","args":)"
      R"({{"provider":{{"id":"p1","name":"P","baseUrl":"http://127.0.0.1:1/v1","apiKey":"{}","model":"m"}}}}}}}})",
      key));
  ASSERT_TRUE(saved.contains("result")) << saved.dump();
  EXPECT_EQ(saved["result"]["apiKey"], "__KEYRING__");
  const auto listed =
      call(R"({"jsonrpc":"2.0","id":5,"method":"command.invoke","params":{"command":"get_providers","args":{}}})");
  ASSERT_EQ(listed["result"].size(), 1u) << listed.dump();
  EXPECT_EQ(listed["result"][0]["id"], "p1");
  EXPECT_EQ(listed.dump().find(key), std::string::npos);
  const auto deleted = call(
      R"({"jsonrpc":"2.0","id":6,"method":"command.invoke","params":{"command":"delete_provider","args":{"id":"p1"}}})");
  EXPECT_EQ(deleted["result"]["ok"], true) << deleted.dump();
  const auto after =
      call(R"({"jsonrpc":"2.0","id":7,"method":"command.invoke","params":{"command":"list_providers","args":{}}})");
  EXPECT_EQ(after["result"], nlohmann::json::array());
}

}  // namespace
}  // namespace tolvane::e2e
