#include <hadrel_lib/host/command_invoke.hpp>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace hadrel::app {
namespace command_invoke_test {

std::expected<nlohmann::json, device_agent::RpcError> invoke(std::string_view name,
                                                             nlohmann::json args = nlohmann::json::object()) {
  boost::asio::io_context io;
  product_dispatch::DispatchContext context;
  auto done = boost::asio::co_spawn(io, invoke_command(name, std::move(args), context), boost::asio::use_future);
  io.run();
  return done.get();
}

TEST(CommandInvoke, HostLayersAnswerBeforeTheDispatcher) {
  struct Case {
    std::string_view name;
    int code;
    std::string_view message;
    bool has_data;
  };
  for (const Case& c : {
           // No scope provider in this host: the probe is not a method here.
           Case{"work_handoff_scope_contract", -32601, "method not found: work_handoff_scope_contract", false},
           Case{" claim_work_handoff_exact ", -32603, "work-handoff: trusted stdio is required", false},
           // A coded product error arrives with its message and the whole object as data.
           Case{"no_such_command", -32603, "", true},
       }) {
    auto answer = invoke(c.name);
    ASSERT_FALSE(answer.has_value()) << c.name;
    EXPECT_EQ(answer.error().code, c.code) << c.name;
    if (!c.message.empty()) {
      EXPECT_EQ(answer.error().message, c.message);
    }
    EXPECT_EQ(answer.error().data.has_value(), c.has_data) << c.name;
    if (c.has_data) {
      EXPECT_EQ((*answer.error().data)["message"], answer.error().message);
    }
  }
}

TEST(CommandInvoke, CatalogueAnswerGetsNoHostAdditions) {
  auto answer = invoke("list_product_commands");
  ASSERT_TRUE(answer.has_value());
  EXPECT_FALSE(answer->contains("ownedWorkHandoffContinuationVersion"));
  const auto& names = (*answer)["commands"];
  EXPECT_EQ(std::ranges::find(names, "work_handoff_scope_contract"), names.end());
}

}  // namespace command_invoke_test
}  // namespace hadrel::app
