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
                        Case{"get_settings", "NOT_AVAILABLE_IN_BUILD"}}) {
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

}  // namespace
}  // namespace tolvane::e2e
