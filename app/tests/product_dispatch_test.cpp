#include <hadrel_lib/host/product_dispatch/dispatch.hpp>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <hadrel_lib/host/product_dispatch/command_catalog.hpp>

namespace hadrel::app::product_dispatch {
namespace product_dispatch_test {

CommandResult dispatch(std::string_view name, nlohmann::json args = nullptr) {
  boost::asio::io_context io;
  DispatchContext context;
  auto done = boost::asio::co_spawn(io, dispatch_product_command(name, std::move(args), context),
                                     boost::asio::use_future);
  io.run();
  return done.get();
}

nlohmann::json failure_object(const CommandResult& result) {
  EXPECT_FALSE(result.has_value());
  return result ? nlohmann::json() : nlohmann::json::parse(result.error());
}

TEST(ProductCommandCatalogue, IsStrictlyAscendingWithEveryGroup) {
  const auto names = list_product_commands();
  EXPECT_EQ(names.size(), 393u);
  EXPECT_TRUE(std::ranges::adjacent_find(names, std::ranges::greater_equal()) == names.end());
  auto position = [&](std::string_view n) { return std::ranges::find(names, n) - names.begin(); };
  EXPECT_LT(position("plugin_*"), position("plugin_capabilities"));
  EXPECT_LT(position("host.capabilities"), position("host_capabilities"));
  for (std::string_view must : {"korrin_resolve", "list_product_commands", "memory_user_profile",
                                "knowledge_workspace_evidence_read", "sync_set_enabled"})
    EXPECT_NE(std::ranges::find(names, must), names.end()) << must;
  EXPECT_EQ(kMemoryCommands.size(), 53u);
  EXPECT_EQ(kKnowledgeCommands.size(), 90u);
}

TEST(ProductCommandDispatch, ListsTheCatalogueWithVersions) {
  auto answer = dispatch("  list_product_commands ");
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->size(), 3u);
  EXPECT_EQ((*answer)["coreVersion"], "0.2.17");
  EXPECT_TRUE((*answer)["protocolVersion"].is_number_integer());
  EXPECT_EQ((*answer)["commands"].size(), 393u);
  EXPECT_EQ(answer->dump(), dispatch("list_product_commands")->dump());
}

TEST(ProductCommandDispatch, FixedAnswersNeedNoGroup) {
  struct Case {
    std::string_view name;
    std::string_view failure;
  };
  for (const Case& c : {Case{"ai_news_v1", "TOLVANE_CORE_ACCOUNT_HOST_REQUIRED"},
                        Case{" account_validate_session", "TOLVANE_CORE_ACCOUNT_HOST_REQUIRED"},
                        Case{"remote_search", "当前构建未启用 remote-knowledge"},
                        Case{"sync_run_now", "cloud-sync feature is not enabled in this build"},
                        Case{"sync_get_status", "cloud-sync feature is not enabled in this build"},
                        Case{"sync_set_enabled", "cloud-sync feature is not enabled in this build"}}) {
    auto answer = dispatch(c.name, nlohmann::json{{"x", 1}});
    ASSERT_FALSE(answer.has_value()) << c.name;
    EXPECT_EQ(answer.error(), c.failure) << c.name;
  }
}

TEST(ProductCommandDispatch, DesktopOnlyAndUnknownNames) {
  struct Case {
    std::string_view name;
    std::string_view code;
  };
  for (const Case& c : {Case{"meeting", "desktop-only"}, Case{"meeting_notes", "desktop-only"},
                        Case{"device_", "desktop-only"}, Case{"edge_models_x", "desktop-only"},
                        Case{"inject_text", "desktop-only"}, Case{"text_inject_can_type", "desktop-only"},
                        Case{"meetin", "unknown-command"}, Case{"edge_models", "unknown-command"},
                        Case{"plugin", "unknown-command"},
                        Case{"knowledge_workspace_not_a_command", "unknown-command"}}) {
    auto error = failure_object(dispatch(c.name));
    EXPECT_EQ(error["code"], c.code) << c.name;
  }
  auto desktop = failure_object(dispatch(" list_devices "));
  EXPECT_EQ(desktop["message"], "command disabled in product-stdio profile: list_devices");
  EXPECT_EQ(desktop["hint"], "该命令依赖桌面壳（窗口/托盘/OS 能力），headless 宿主不提供");
  auto unknown = failure_object(dispatch("  nope  "));
  EXPECT_EQ(unknown["message"], "unknown or unimplemented product command: nope");
  EXPECT_FALSE(unknown.contains("hint"));
}

TEST(ProductCommandDispatch, GroupsOutsideThisBuildAnswerACodedError) {
  for (std::string_view name : {"get_settings", "list_sessions", "plugin_", "plugin_whatever", "korrin_resolve",
                                "build_capabilities", "memory_rule_list", "knowledge_workspace_search",
                                "knowledge_workspace_assistant_session_bind", "host.tools.list", "builtin_experts"}) {
    auto error = failure_object(dispatch(name));
    EXPECT_EQ(error["code"], "NOT_AVAILABLE_IN_BUILD") << name;
    EXPECT_NE(error["message"].get<std::string>().find(std::string(name)), std::string::npos) << name;
  }
}

TEST(ProductCommandErrors, IntegerArgumentReader) {
  const auto args = nlohmann::json::parse(
      R"({"neg":-3,"big":9223372036854775807,"over":9223372036854775808,"frac":2.5,"text":"1","whole":2.0})");
  EXPECT_EQ(args_opt_i64(args, "neg"), -3);
  EXPECT_EQ(args_opt_i64(args, "big"), INT64_MAX);
  for (std::string_view key : {"over", "frac", "text", "whole", "absent"}) EXPECT_EQ(args_opt_i64(args, key), std::nullopt) << key;
  EXPECT_EQ(args_opt_i64(nlohmann::json::array({1}), "0"), std::nullopt);
}

TEST(ProductCommandErrors, WireFormAndArgumentReaders) {
  EXPECT_EQ(product_command_error("unknown-command", "m"), R"({"code":"unknown-command","message":"m"})");
  EXPECT_EQ(product_command_error("c", "m", "提示"), R"({"code":"c","hint":"提示","message":"m"})");

  const nlohmann::json args{{"sessionId", " s1 "}, {"blank", "  "}, {"number", 5}};
  EXPECT_EQ(args_opt_trimmed_str(args, "sessionId"), "s1");
  EXPECT_EQ(args_opt_trimmed_str(nullptr, "sessionId"), std::nullopt);
  EXPECT_EQ(args_opt_trimmed_str(nlohmann::json::array({"s1"}), "sessionId"), std::nullopt);
  EXPECT_EQ(args_required_trimmed_str(args, "blank").error(), "blank required");
  EXPECT_EQ(args_required_trimmed_str(args, "number").error(), "number required");
  EXPECT_EQ(args_required_trimmed_str(args, "sessionId").value(), "s1");
}

TEST(ProductCommandErrors, FailureTextsBecomeRpcErrors) {
  struct Case {
    std::string text;
    std::string message;
    bool has_data;
  };
  for (const Case& c : {Case{R"({"code":"x","message":"shown"})", "shown", true},
                        Case{R"({"code":"x"})", R"({"code":"x"})", true},
                        Case{R"({"code":5,"message":"m"})", R"({"code":5,"message":"m"})", false},
                        Case{"{not json", "{not json", false}, Case{"bare text", "bare text", false},
                        Case{"", "", false}}) {
    auto error = command_failure_to_rpc_error(c.text);
    EXPECT_EQ(error.code, -32603);
    EXPECT_EQ(error.message, c.message) << c.text;
    EXPECT_EQ(error.data.has_value(), c.has_data) << c.text;
  }
  EXPECT_EQ(command_failure_to_rpc_error(R"({"code":"x","hint":"h"})").data->at("hint"), "h");
}

}  // namespace product_dispatch_test
}  // namespace hadrel::app::product_dispatch
