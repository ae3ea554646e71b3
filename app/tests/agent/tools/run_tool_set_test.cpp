#include <hadrel_lib/agent/tools/run_tool_set.hpp>

#include <gtest/gtest.h>

#include <hadrel_repos/channel_run_reply_targets.hpp>

#include "../scratch_main_store.hpp"
#include "tool_list_fakes.hpp"

namespace hadrel::app::agent_tools {
namespace run_tool_set_test {

using namespace tool_list_fakes;

std::size_t count_of(const ToolList& tools, std::string_view name) {
  const auto names = names_of(tools);
  return static_cast<std::size_t>(std::count(names.begin(), names.end(), name));
}

class RunToolSetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    input_.run_id = "r1";
    input_.session_id = "s1";
    input_.settings = repos::SettingsDocument{};
    input_.provider_id = "p";
    input_.model_id = "m";
    input_.store = store_;
    input_.tool_defer = true;
  }
  void exec(const std::string& sql) { scratch_.exec(sql); }
  void session(const std::string& id, const std::string& account, const std::string& connector,
               const std::string& external, std::int64_t updated = 1) {
    exec("INSERT INTO sessions (id, title, created_at, updated_at, channel_account_id, channel_connector_id, "
         "channel_external_id) VALUES ('" + id + "', 't', 1, " + std::to_string(updated) + ", '" + account + "', '" +
         connector + "', '" + external + "')");
  }
  std::optional<repos::ChannelAutoReplyPayload> target() {
    core::CoreDbLock lock(*store_);
    auto got = repos::load_channel_run_reply_target(lock.connection(), "r1");
    EXPECT_TRUE(got);
    return got ? *got : std::nullopt;
  }
  RunToolSet build() { return build_run_tool_set_with(input_, every_tool_makers(), BuiltinRegistrySwitches{true, false, false}); }

  agent_test_support::ScratchMainStore scratch_{"run-tool-set-"};
  std::shared_ptr<core::CoreConnection> store_ = scratch_.store();
  RunToolSetInput input_;
};

TEST_F(RunToolSetTest, DefaultsKeepTheRegistryWithoutBrowserEval) {
  const RunToolSet set = build();
  EXPECT_EQ(set.tools.size(), 76u);
  EXPECT_EQ(count_of(set.tools, "browser_eval"), 0u);
  EXPECT_EQ(count_of(set.tools, "tool_search"), 1u);
  EXPECT_TRUE(set.flags.settings_present);
  EXPECT_TRUE(set.flags.computer_use);  // the computerUse document's default
  EXPECT_EQ(set.model_key, "p/m");
  EXPECT_EQ(set.tool_output_budget, 64000u);  // no context window
  EXPECT_FALSE(set.has_reply_target);
  // Without the system browser declared the browser tools are embedded-only.
  EXPECT_FALSE(set.flags.browser_host);
  EXPECT_NE(dynamic_cast<const EmbeddedOnlyBrowserTool*>(set.tools[53].get()), nullptr);
}

TEST_F(RunToolSetTest, BrowserSwitchesOfTheSettings) {
  input_.settings.reset();
  RunToolSet absent = build();
  EXPECT_EQ(count_of(absent.tools, "browser_eval"), 0u);
  EXPECT_EQ(count_of(absent.tools, "browser_open"), 1u);
  EXPECT_FALSE(absent.flags.settings_present);
  EXPECT_FALSE(absent.flags.computer_use);
  EXPECT_TRUE(absent.flags.procedure_memory);

  input_.settings = repos::SettingsDocument{};
  input_.settings->system.browser_eval_enabled = true;
  EXPECT_EQ(count_of(build().tools, "browser_eval"), 1u);

  input_.settings->system.browser_agent_enabled = false;
  const RunToolSet off = build();
  for (const std::string& name : names_of(off.tools)) EXPECT_FALSE(name.starts_with("browser_")) << name;
  EXPECT_EQ(off.tools.size(), 53u);
}

TEST_F(RunToolSetTest, DeferralSwitchDecidesToolSearch) {
  input_.tool_defer = false;
  EXPECT_EQ(count_of(build().tools, "tool_search"), 0u);
  input_.tool_defer.reset();
  {
    ScopedEnv env("HADREL_TOOL_DEFER", " TRUE ");
    EXPECT_EQ(count_of(build().tools, "tool_search"), 1u);
  }
  for (std::optional<std::string> value : {std::optional<std::string>{}, std::optional<std::string>{""},
                                           std::optional<std::string>{"0"}}) {
    ScopedEnv env("HADREL_TOOL_DEFER", value);
    EXPECT_EQ(count_of(build().tools, "tool_search"), 0u) << value.value_or("<unset>");  // international edition
  }
}

TEST_F(RunToolSetTest, HostBrowserDeclarationKeepsOwnSchemas) {
  input_.host = HostCapabilityFlags{true, true, false, false};
  const RunToolSet set = build();
  EXPECT_TRUE(set.flags.browser_host);
  EXPECT_EQ(dynamic_cast<const EmbeddedOnlyBrowserTool*>(set.tools[53].get()), nullptr);
}

TEST_F(RunToolSetTest, ChannelRunWithSessionBindingGetsReplyTargetAndDeliveryTools) {
  session("s1", "acct", "feishu", "chat-1");
  input_.source = types::RunSource::channel;
  const RunToolSet set = build();
  EXPECT_TRUE(set.has_reply_target);
  auto stored = target();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->session_id, "s1");
  EXPECT_EQ(stored->account_id, std::optional<std::string>("acct"));
  EXPECT_EQ(stored->connector_id, "feishu");
  EXPECT_EQ(stored->external_id, "chat-1");
  const auto names = names_of(set.tools);
  ASSERT_GE(names.size(), 2u);
  // Appended after the registry tools, before the browser switches run.
  EXPECT_EQ(count_of(set.tools, "queue_channel_delivery"), 1u);
  const auto queue = std::find(names.begin(), names.end(), "queue_channel_delivery");
  EXPECT_EQ(*(queue + 1), "get_channel_delivery");
}

TEST_F(RunToolSetTest, ChannelRunWithoutBindingGetsNothing) {
  exec("INSERT INTO sessions (id, title, created_at, updated_at) VALUES ('s1', 't', 1, 1)");
  session("s2", "acct", "feishu", "chat-1");
  input_.source = types::RunSource::channel;
  const RunToolSet set = build();
  EXPECT_FALSE(set.has_reply_target);
  EXPECT_FALSE(target());
  EXPECT_EQ(count_of(set.tools, "queue_channel_delivery"), 0u);
}

TEST_F(RunToolSetTest, ImReplyRunUsesTheOneDistinctBinding) {
  exec("INSERT INTO sessions (id, title, created_at, updated_at) VALUES ('s1', 't', 1, 1)");
  session("s2", "acct", "feishu", "chat-1", 2);
  session("s3", "acct", "feishu", "chat-1", 3);
  input_.im_reply = true;
  EXPECT_TRUE(build().has_reply_target);
  auto stored = target();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->session_id, "s1");
  EXPECT_EQ(stored->external_id, "chat-1");
}

TEST_F(RunToolSetTest, ImReplyRunWithTwoBindingsGetsNone) {
  exec("INSERT INTO sessions (id, title, created_at, updated_at) VALUES ('s1', 't', 1, 1)");
  session("s2", "acct", "feishu", "chat-1", 2);
  session("s3", "acct", "feishu", "chat-2", 3);
  input_.im_reply = true;
  EXPECT_FALSE(build().has_reply_target);
}

TEST_F(RunToolSetTest, ExistingReplyTargetStays) {
  session("s1", "acct", "feishu", "chat-new");
  {
    core::CoreDbLock lock(*store_);
    repos::ChannelAutoReplyPayload old;
    old.session_id = "s1";
    old.connector_id = "feishu";
    old.external_id = "chat-old";
    auto bound = repos::bind_channel_run_reply_target(lock.connection(), "r1", old);
    ASSERT_TRUE(bound) << bound.error().text();
  }
  input_.source = types::RunSource::channel;
  EXPECT_TRUE(build().has_reply_target);
  EXPECT_EQ(target()->external_id, "chat-old");
  // A run that already has a reply target gets the delivery tools whatever its source.
  input_.source = types::RunSource::local;
  EXPECT_EQ(count_of(build().tools, "get_channel_delivery"), 1u);
}

TEST_F(RunToolSetTest, KorrinReadinessChoosesAdvanceOrFineGrainedBrowserTools) {
  input_.settings->system.browser_eval_enabled = true;
  RunToolSet ready = build();
  finish_run_tool_set_with(ready, true, {}, nullptr, every_tool_makers());
  for (std::string_view gone : {"browser_click", "browser_type", "browser_eval", "browser_select", "browser_scroll",
                                "browser_scroll_to", "browser_webmcp_list", "browser_webmcp_invoke"})
    EXPECT_EQ(count_of(ready.tools, gone), 0u) << gone;
  EXPECT_EQ(count_of(ready.tools, "browser_advance"), 1u);
  EXPECT_TRUE(ready.flags.korrin_ready);

  RunToolSet not_ready = build();
  finish_run_tool_set_with(not_ready, false, HostCapabilityFlags{true, false, true, false}, nullptr,
                           every_tool_makers());
  EXPECT_EQ(count_of(not_ready.tools, "browser_advance"), 0u);
  EXPECT_EQ(count_of(not_ready.tools, "browser_click"), 1u);
  EXPECT_EQ(count_of(not_ready.tools, "browser_webmcp_list"), 1u);
  EXPECT_EQ(count_of(not_ready.tools, "find_roots"), 0u);  // no computer-use port
}

class FixedPort final : public computer_use::RunComputerUsePort {
 public:
  const std::string& run_id() const override { return id_; }

 private:
  std::string id_ = "r1";
};

TEST_F(RunToolSetTest, ComputerUseNeedsTheSwitchAndAPort) {
  auto port = std::make_shared<FixedPort>();
  RunToolSet ready = build();
  finish_run_tool_set_with(ready, true, {}, port, every_tool_makers());
  EXPECT_EQ(names_of(ready.tools).back(), "computer_advance");
  EXPECT_EQ(count_of(ready.tools, "find_roots"), 1u);

  RunToolSet not_ready = build();
  finish_run_tool_set_with(not_ready, false, {}, port, every_tool_makers());
  EXPECT_EQ(names_of(not_ready.tools).back(), "wait_for");
  EXPECT_EQ(count_of(not_ready.tools, "computer_advance"), 0u);

  input_.settings->computer_use.enabled = false;
  RunToolSet off = build();
  finish_run_tool_set_with(off, true, {}, port, every_tool_makers());
  EXPECT_EQ(count_of(off.tools, "find_roots"), 0u);
}

TEST(HostCapabilityFlags, BrowserCapabilitiesNeedTheEmbeddedBrowser) {
  set_host_capability_flags(HostCapabilityFlags{false, true, true, true});
  EXPECT_EQ(host_capability_flags(), (HostCapabilityFlags{false, false, false, true}));
  set_host_capability_flags(HostCapabilityFlags{true, true, true, false});
  EXPECT_EQ(host_capability_flags(), (HostCapabilityFlags{true, true, true, false}));
  set_host_capability_flags({});
}

}  // namespace run_tool_set_test
}  // namespace hadrel::app::agent_tools
