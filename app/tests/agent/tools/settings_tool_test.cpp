#include <hadrel_lib/agent/tools/settings_tool.hpp>

#include <gtest/gtest.h>

#include "settings_tool_fakes.hpp"

namespace hadrel::app::agent_tools {
namespace settings_tool_test {

using namespace settings_tool_fakes;

class SettingsTool : public ::testing::Test {
 protected:
  SettingsTool() : port(std::make_shared<FakeSettingsPort>(base_snapshot("/srv/ws"))), caller(port) {}

  RenderedOutput set(json patch, bool confirm = false) {
    return caller.run({{"plane", "core"}, {"action", "set"}, {"patch", std::move(patch)}, {"confirm", confirm}});
  }

  std::shared_ptr<FakeSettingsPort> port;
  SettingsToolCaller caller;
};

TEST_F(SettingsTool, GatesAnswerBeforeAnyAction) {
  struct Case {
    json args;
    bool subagent;
    bool unattended;
    std::string head;
  };
  const std::vector<Case> cases = {
      {{{"action", "inspect"}}, false, false, "SETTINGS_PLANE_REQUIRED: 缺少 plane：core / host"},
      {{{"plane", "client"}, {"action", "inspect"}}, false, false, "SETTINGS_PLANE_REQUIRED: 缺少 plane：core / host"},
      {{{"plane", " Host "}, {"action", "nonsense"}}, false, false,
       "SETTINGS_WRONG_PLANE: 核心工具只接受 plane=core。Tolvane 客户端设置请调用 tolvane_manage_settings。"},
      {{{"plane", "core"}}, false, false,
       "SETTINGS_ACTION_REQUIRED: 缺少 action：inspect / describe / set / create_workspace"},
      {{{"plane", "core"}, {"action", "create-workspace"}}, false, false,
       "SETTINGS_ACTION_REQUIRED: 缺少 action：inspect / describe / set / create_workspace"},
      {{{"plane", "core"}, {"action", "set"}, {"patch", {{"language", "en"}}}}, true, true,
       "SETTINGS_SUBAGENT_DENIED: 子代理不能修改进程级设置"},
      {{{"plane", "core"}, {"action", "create_workspace"}, {"name", "x"}}, false, true,
       "SETTINGS_UNATTENDED_DENIED: 无人值守不能修改设置，请用户在设置页操作"},
  };
  for (const Case& c : cases) {
    caller.context.subagent_depth = c.subagent ? 1 : 0;
    caller.context.unattended = c.unattended;
    const RenderedOutput out = caller.run(c.args);
    EXPECT_TRUE(out.is_error) << c.args;
    EXPECT_EQ(out.head, c.head) << c.args;
    EXPECT_EQ(out.value, json::object());
  }
  EXPECT_TRUE(port->writes.empty());

  // The whole text of a refusal.
  EXPECT_EQ(caller.call({{"plane", "host"}, {"action", "set"}}).text,
            "SETTINGS_WRONG_PLANE: 核心工具只接受 plane=core。Tolvane 客户端设置请调用 tolvane_manage_settings。\n"
            "persisted=false\nappliesNextRun=false\n{}");

  // Reading stays open to sub-agent and unattended runs.
  caller.context.subagent_depth = 2;
  caller.context.unattended = true;
  EXPECT_FALSE(caller.run({{"plane", "core"}, {"action", "inspect"}}).is_error);
  EXPECT_FALSE(caller.run({{"plane", "core"}, {"action", "describe"}}).is_error);
}

TEST_F(SettingsTool, ArgumentsAreTrimmedAndCaseFolded) {
  const RenderedOutput out = caller.run({{"plane", " CORE "}, {"action", " Describe "}, {"keys", {"language", 7, "workDir"}}});
  ASSERT_FALSE(out.is_error);
  ASSERT_EQ(out.value["keys"].size(), 2u);
  EXPECT_EQ(out.value["keys"][0]["key"], "language");
  EXPECT_EQ(out.value["keys"][1]["key"], "workDir");

  const ManageSettingsArgs args = parse_manage_settings_args({{"plane", "core"}, {"action", "createWorkspace"},
                                                              {"name", " a "}, {"confirm", "yes"}, {"patch", nullptr}});
  EXPECT_EQ(args.action, SettingsAction::create_workspace);
  EXPECT_EQ(args.name, " a ");
  EXPECT_FALSE(args.confirm.has_value());
  EXPECT_FALSE(args.patch.has_value());
  EXPECT_FALSE(args.keys.has_value());
}

TEST_F(SettingsTool, DescribeListsTheTableThenTheDenyList) {
  const RenderedOutput all = caller.run({{"plane", "core"}, {"action", "describe"}});
  EXPECT_EQ(all.head, "核心设置键说明。写入以 persisted=true 为准。");
  const json& keys = all.value["keys"];
  ASSERT_EQ(keys.size(), 57u);
  EXPECT_EQ(keys[0], (json{{"key", "workDir"}, {"plane", "core"}, {"writable", true}, {"risk", "low"},
                           {"appliesNextRun", true}, {"describe", "切换到默认工作空间根下已存在的目录；本 run 工作区已冻结"}}));
  EXPECT_EQ(keys[1]["writable"], false);  // defaultWorkDir: read-only shows as low
  EXPECT_EQ(keys[1]["risk"], "low");
  EXPECT_EQ(keys[2]["risk"], "widen");
  EXPECT_EQ(keys[34]["key"], "korrin.model");
  for (std::size_t i = 35; i < 57; ++i) {
    EXPECT_EQ(keys[i]["risk"], "forbidden");
    EXPECT_EQ(keys[i]["writable"], false);
  }
  EXPECT_EQ(keys[40]["key"], "apiKey");
  EXPECT_EQ(keys[40]["describe"], "禁止在工具参数里写密钥");

  // A secret-like name outside the deny-list is unknown here.
  const RenderedOutput unknown = caller.run({{"plane", "core"}, {"action", "describe"}, {"keys", {"accessToken"}}});
  EXPECT_EQ(unknown.head, "SETTINGS_KEY_UNKNOWN: 未知设置键 `accessToken`");
}

TEST_F(SettingsTool, InspectShowsOnlyTheRedactedSummary) {
  const RenderedOutput out = caller.run({{"plane", "core"}, {"action", "inspect"}});
  ASSERT_FALSE(out.is_error) << out.head;
  EXPECT_EQ(out.head, "当前核心设置摘要（已脱敏）。");
  EXPECT_FALSE(out.persisted);
  EXPECT_EQ(out.value["plane"], "core");
  const json& values = out.value["values"];
  EXPECT_EQ(values["providerIds"], (json{"p1", "p2"}));
  EXPECT_EQ(values["defaultProviderId"], "p1");
  EXPECT_TRUE(values["workDir"].is_null());
  EXPECT_EQ(values["language"], "zh");
  EXPECT_EQ(values["sandboxProfile"], "workspace");
  EXPECT_TRUE(values["homeLocation"].is_null());
  EXPECT_EQ(values["workbenchModes"], (json{"write"}));
  EXPECT_EQ(values["computerUse.enabled"], false);
  EXPECT_EQ(values["korrin.model"], "kx");
  EXPECT_FALSE(values.contains("proxyUrl"));
  const std::string text = out.value.dump();
  for (const char* hidden : {"Provider One", "one.example", "__KEYRING__", "proxy.example"}) {
    EXPECT_EQ(text.find(hidden), std::string::npos) << hidden;
  }

  // The built-in decision model stands in when none is stored; missing lists are empty.
  port->state["system"].erase("korrin");
  port->state.erase("fallbackProviderIds");
  const json defaults = caller.run({{"plane", "core"}, {"action", "inspect"}}).value["values"];
  EXPECT_EQ(defaults["korrin.model"], "korrin-decision-v1");
  EXPECT_EQ(defaults["korrin.baseUrl"], "");
  EXPECT_EQ(defaults["fallbackProviderIds"], json::array());
}

TEST_F(SettingsTool, InspectWithKeys) {
  const RenderedOutput some = caller.run({{"plane", "core"}, {"action", "inspect"}, {"keys", {"language", "korrin.enabled"}}});
  EXPECT_EQ(some.value["values"], (json{{"language", "zh"}, {"korrin.enabled", false}}));

  const RenderedOutput forbidden = caller.run({{"plane", "core"}, {"action", "inspect"}, {"keys", {"workDir", "apiKey"}}});
  EXPECT_EQ(forbidden.head, "SETTINGS_KEY_FORBIDDEN: 键 `apiKey` 禁止读取密钥、桌面客户端或 Tolvane 宿主键");
  EXPECT_EQ(forbidden.value, json::object());
  EXPECT_EQ(caller.run({{"plane", "core"}, {"action", "inspect"}, {"keys", {"githubToken"}}}).head,
            "SETTINGS_KEY_FORBIDDEN: 键 `githubToken` 禁止读取密钥、桌面客户端或 Tolvane 宿主键");
  EXPECT_EQ(caller.run({{"plane", "core"}, {"action", "inspect"}, {"keys", {"nope"}}}).head,
            "SETTINGS_KEY_UNKNOWN: 未知设置键 `nope`");
}

TEST_F(SettingsTool, WithoutAPortEveryActionButDescribeIsUnavailable) {
  caller.drop_port();
  const std::string missing = "SETTINGS_UNAVAILABLE: 本 run 未注入设置端口，不影响主循环";
  EXPECT_EQ(caller.run({{"plane", "core"}, {"action", "inspect"}}).head, missing);
  EXPECT_EQ(set({{"language", "en"}}).head, missing);
  EXPECT_EQ(caller.run({{"plane", "core"}, {"action", "create_workspace"}, {"name", "a"}}).head, missing);
  EXPECT_FALSE(caller.run({{"plane", "core"}, {"action", "describe"}}).is_error);
}

TEST_F(SettingsTool, APortThatCannotReadIsUnavailable) {
  port->snapshot_error = "database is locked";
  EXPECT_EQ(caller.run({{"plane", "core"}, {"action", "inspect"}}).head, "SETTINGS_UNAVAILABLE: database is locked");
  EXPECT_EQ(set({{"language", "en"}}).head, "SETTINGS_UNAVAILABLE: database is locked");
}

TEST_F(SettingsTool, SetRefusalsWriteNothing) {
  struct Case {
    json patch;
    bool confirm;
    std::string head;
  };
  const std::string confirm_sandbox = "SETTINGS_CONFIRM_REQUIRED: 放宽 `sandboxProfile` 须 confirm=true";
  const std::vector<Case> cases = {
      {json::array(), true, "SETTINGS_VALUE_INVALID: set 需要 patch 对象"},
      {json::object(), true, "SETTINGS_VALUE_INVALID: set 需要非空 patch"},
      {{{"computerUse", {{"mode", 1}}}, {"korrin", 5}}, true, "SETTINGS_VALUE_INVALID: set 需要非空 patch"},
      {{{"apiKey", "sk"}}, true, "SETTINGS_KEY_FORBIDDEN: 禁止在工具参数里写密钥"},
      {{{"proxyMode", "none"}}, true, "SETTINGS_KEY_FORBIDDEN: 禁止改代理"},
      {{{"accessToken", "t"}}, true, "SETTINGS_KEY_FORBIDDEN: 禁止在工具参数里写密钥"},
      {{{"langfuseSecretKey", "x"}}, true, "SETTINGS_KEY_FORBIDDEN: 禁止在工具参数里写密钥"},
      {{{"defaultWorkDir", "/tmp"}}, true, "SETTINGS_KEY_FORBIDDEN: `defaultWorkDir` 只读"},
      {{{"foo", 1}}, true, "SETTINGS_KEY_UNKNOWN: 未知设置键 `foo`"},
      {{{"subagentMaxParallel", 0}}, true, "SETTINGS_VALUE_INVALID: subagentMaxParallel 范围 1–16"},
      {{{"subagentMaxParallel", 2.5}}, true, "SETTINGS_VALUE_INVALID: subagentMaxParallel 范围 1–16"},
      {{{"subagentMaxDepth", 9}}, true, "SETTINGS_VALUE_INVALID: subagentMaxDepth 范围 1–8"},
      {{{"permissionMode", 5}}, true, "SETTINGS_VALUE_INVALID: permissionMode 必须是字符串"},
      {{{"permissionMode", "yolo"}}, true,
       "SETTINGS_VALUE_INVALID: permissionMode 仅 explore / restricted / normal / accept_edits / auto"},
      {{{"language", "fr"}}, true, "SETTINGS_VALUE_INVALID: language 仅 zh / cht / en / es / ja / ko"},
      {{{"defaultProviderId", 1}}, true, "SETTINGS_VALUE_INVALID: defaultProviderId 必须是字符串"},
      {{{"defaultProviderId", "p9"}}, true, "SETTINGS_PROVIDER_UNKNOWN: 只能切换已经配置的 providers[].id"},
      {{{"fallbackProviderIds", {"p1", 3}}}, true, "SETTINGS_VALUE_INVALID: fallbackProviderIds 必须是字符串数组"},
      {{{"fallbackProviderIds", {"p1", "p9"}}}, true, "SETTINGS_PROVIDER_UNKNOWN: 只能切换已经配置的 providers[].id"},
      {{{"homeLocation", std::string(81, 'a')}}, true, "SETTINGS_VALUE_INVALID: homeLocation 过长或含控制字符"},
      {{{"homeLocation", "a\tb"}}, true, "SETTINGS_VALUE_INVALID: homeLocation 过长或含控制字符"},
      {{{"workbenchMode", "code"}}, true, "SETTINGS_VALUE_INVALID: workbenchMode 必须是已启用模式"},
      {{{"sandboxProfile", "loose"}}, true,
       "SETTINGS_VALUE_INVALID: sandboxProfile 仅 off / workspace / workspace_deny / read_only / strict"},
      {{{"korrin", {{"baseUrl", 1}}}}, true, "SETTINGS_VALUE_INVALID: 该键必须是字符串"},
      {{{"checkpointEnabled", "yes"}}, true, "SETTINGS_VALUE_INVALID: 该键必须是布尔值"},
      {{{"workDir", "  "}}, true, "SETTINGS_VALUE_INVALID: workDir 必须是非空字符串"},
      {{{"workDir", "/etc"}}, true, "SETTINGS_WORKDIR_DENIED: workDir 只能切到默认工作空间根下已存在的目录"},
      {{{"authorizedFolders", {"/data/kept", "/data/new"}}}, true,
       "SETTINGS_WORKDIR_DENIED: 追加路径必须等于或位于本轮用户消息里的路径之下"},
      {{{"trustedWorkDirs", "/data"}}, true, "SETTINGS_VALUE_INVALID: 路径列表必须是字符串数组"},
      {{{"computerUse", {{"enabled", true}, {"other", 1}}}}, false,
       "SETTINGS_CONFIRM_REQUIRED: 放宽 `computerUse.enabled` 须 confirm=true"},
      {{{"permissionMode", "auto"}}, false, "SETTINGS_CONFIRM_REQUIRED: 放宽 `permissionMode` 须 confirm=true"},
      {{{"subagentMaxDepth", 5}}, false, "SETTINGS_CONFIRM_REQUIRED: 放宽 `subagentMaxDepth` 须 confirm=true"},
      {{{"korrin", {{"selectionEnabled", true}}}}, false,
       "SETTINGS_CONFIRM_REQUIRED: 放宽 `korrin.selectionEnabled` 须 confirm=true"},
      // language sorts first and passes, but nothing is written once sandboxProfile is refused.
      {{{"language", "en"}, {"sandboxProfile", "off"}}, false, confirm_sandbox},
  };
  for (const Case& c : cases) {
    const RenderedOutput out = set(c.patch, c.confirm);
    EXPECT_TRUE(out.is_error) << c.patch;
    EXPECT_EQ(out.head, c.head) << c.patch;
    EXPECT_FALSE(out.persisted);
    EXPECT_EQ(out.value, json::object());
  }
  EXPECT_TRUE(port->writes.empty());
}

TEST_F(SettingsTool, TighteningNeedsNoConfirmation) {
  const RenderedOutput out = set({{"permissionMode", "restricted"}});
  ASSERT_FALSE(out.is_error) << out.head;
  EXPECT_EQ(out.head, "已写入：permissionMode。权限/沙箱/工作区类从下一 run 生效。");
  EXPECT_TRUE(out.persisted);
  EXPECT_TRUE(out.applies_next_run);
  EXPECT_EQ(out.value["changed"], (json{"permissionMode"}));
  EXPECT_EQ(out.value["appliesNextRun"], true);
  EXPECT_EQ(out.value["values"]["permissionMode"], "restricted");
  ASSERT_EQ(port->writes.size(), 1u);
  EXPECT_EQ(port->writes[0], (std::pair<std::string, json>{"core", {{"permissionMode", "restricted"}}}));

  port->writes.clear();
  for (const json& patch : {json{{"computerUse", {{"enabled", false}}}}, json{{"subagentMaxDepth", 2}},
                            json{{"sandboxProfile", "strict"}}, json{{"browserAgentEnabled", false}},
                            json{{"authorizedFolders", json::array()}}}) {
    EXPECT_FALSE(set(patch).is_error) << patch;
  }
  EXPECT_EQ(port->writes.size(), 5u);
}

TEST_F(SettingsTool, ALowKeyThatAppliesNowSaysSo) {
  const RenderedOutput out = set({{"language", "en"}});
  EXPECT_EQ(out.head, "已写入：language");
  EXPECT_FALSE(out.applies_next_run);
  EXPECT_EQ(out.value["values"]["language"], "en");
  EXPECT_EQ(port->writes, (std::vector<std::pair<std::string, json>>{{"preferences", {{"language", "en"}}}}));
}

TEST_F(SettingsTool, BucketsAreWrittenInTheirOrderWithStoredWords) {
  const RenderedOutput out = set({{"permissionMode", "acceptEdits"},
                                  {"sandboxProfile", "isolated"},
                                  {"korrin", {{"enabled", true}, {"model", "k2"}}},
                                  {"computerUse", {{"enabled", true}}},
                                  {"language", "ja"}},
                                 true);
  ASSERT_FALSE(out.is_error) << out.head;
  EXPECT_EQ(out.value["changed"], (json{"computerUse.enabled", "korrin.enabled", "korrin.model", "language",
                                        "permissionMode", "sandboxProfile"}));
  EXPECT_EQ(out.head, "已写入：computerUse.enabled、korrin.enabled、korrin.model、language、permissionMode、sandboxProfile"
                      "。权限/沙箱/工作区类从下一 run 生效。");
  EXPECT_EQ(port->writes,
            (std::vector<std::pair<std::string, json>>{
                {"preferences", {{"language", "ja"}}},
                {"system", {{"sandboxProfile", "strict"}, {"korrin", {{"enabled", true}, {"model", "k2"}}}}},
                {"computerUse", {{"enabled", true}}},
                {"core", {{"permissionMode", "accept_edits"}}}}));
}

TEST_F(SettingsTool, AddedFoldersMustBeNamedByTheUserThisTurn) {
  caller.context.user_request = "把 /data/new 加到授权目录";
  const RenderedOutput out = set({{"authorizedFolders", {"/data/kept", "/data/new/sub"}}}, true);
  ASSERT_FALSE(out.is_error) << out.head;
  EXPECT_EQ(port->state["system"]["authorizedFolders"], (json{"/data/kept", "/data/new/sub"}));
  // Named but not confirmed.
  EXPECT_EQ(set({{"trustedWorkDirs", {"/data/new"}}}).head,
            "SETTINGS_CONFIRM_REQUIRED: 放宽 `trustedWorkDirs` 须 confirm=true");
}

TEST_F(SettingsTool, AFailedWriteKeepsWhatWasWrittenBefore) {
  port->failing = "system";
  const RenderedOutput out = set({{"language", "en"}, {"checkpointEnabled", false}, {"permissionMode", "explore"}});
  EXPECT_EQ(out.head, "SETTINGS_NOT_PERSISTED: write of system failed");
  EXPECT_FALSE(out.persisted);
  ASSERT_EQ(port->writes.size(), 2u);  // preferences, then the failing system patch; core never
  EXPECT_EQ(port->state["preferences"]["language"], "en");
  EXPECT_EQ(port->state["permissionMode"], "normal");
}

TEST_F(SettingsTool, CreateWorkspaceChecksTheName) {
  struct Case {
    json name;
    std::string head;
  };
  const std::string invalid = "SETTINGS_VALUE_INVALID: 工作空间名称包含无效字符";
  const std::vector<Case> cases = {
      {nullptr, "SETTINGS_VALUE_INVALID: create_workspace 需要 name"},
      {"   ", "SETTINGS_VALUE_INVALID: create_workspace 需要 name"},
      {"report.", invalid},
      {"..", invalid},
      {"a/b", invalid},
      {"a\\b", invalid},
      {"what?", invalid},
      {"tab\there", invalid},
      {"quote\"d", invalid},
      {std::string(81, 'x'), "SETTINGS_VALUE_INVALID: 工作空间名称不能超过 80 个字符"},
  };
  for (const Case& c : cases) {
    json args{{"plane", "core"}, {"action", "create_workspace"}};
    if (!c.name.is_null()) args["name"] = c.name;
    EXPECT_EQ(caller.run(args).head, c.head) << c.name;
  }
  EXPECT_TRUE(port->writes.empty());

  const std::string eighty(80, 'x');
  const RenderedOutput ok = caller.run({{"plane", "core"}, {"action", "create_workspace"}, {"name", " " + eighty + " "}});
  ASSERT_FALSE(ok.is_error) << ok.head;
  EXPECT_EQ(ok.head, "已创建并选中工作空间 `" + eighty + "`。下一 run 使用新 workDir。");
  EXPECT_TRUE(ok.persisted);
  EXPECT_TRUE(ok.applies_next_run);
  EXPECT_EQ(ok.value, (json{{"name", eighty}, {"workDir", "/srv/ws/" + eighty}, {"appliesNextRun", true}}));

  port->failing = "workspace";
  EXPECT_EQ(caller.run({{"plane", "core"}, {"action", "create_workspace"}, {"name", "b"}}).head,
            "SETTINGS_NOT_PERSISTED: disk full");
}

TEST_F(SettingsTool, PermissionProfileFollowsWhetherTheChangeWidens) {
  const auto read = caller.profile({{"plane", "core"}, {"action", "inspect"}});
  EXPECT_EQ(read.edit_class, "read");
  EXPECT_TRUE(read.read_only);
  EXPECT_TRUE(read.read_effect);
  EXPECT_EQ(read.level, 0);
  EXPECT_EQ(read.risk, "write");
  EXPECT_EQ(read.tool_name, "manage_settings");

  struct Case {
    json args;
    std::string name;
    bool risky;
  };
  const std::vector<Case> cases = {
      {{{"action", "set"}, {"patch", {{"language", "en"}}}}, "manage_settings:set", false},
      {{{"action", "set"}, {"patch", {{"permissionMode", "restricted"}}}}, "manage_settings:set", false},
      {{{"action", "set"}, {"patch", {{"permissionMode", "auto"}}}}, "manage_settings:set", true},
      {{{"action", "set"}}, "manage_settings:set", true},
      {{{"action", "set"}, {"patch", json::object()}}, "manage_settings:set", true},
      {{{"action", "create_workspace"}, {"name", "x"}}, "manage_settings:create_workspace", false},
      {{{"action", 5}, {"patch", {{"language", "en"}}}}, "manage_settings:set", false},
      {{{"action", "SET"}, {"patch", {{"computerUse", {{"enabled", true}}}}}}, "manage_settings:SET", true},
  };
  for (const Case& c : cases) {
    const auto profile = caller.profile(c.args);
    EXPECT_EQ(profile.tool_name, c.name) << c.args;
    EXPECT_EQ(profile.edit_class, "settings");
    EXPECT_FALSE(profile.read_only);
    EXPECT_EQ(profile.destructive, c.risky) << c.args;
    EXPECT_EQ(profile.approval_always_required, c.risky) << c.args;
    EXPECT_EQ(profile.level, c.risky ? 2 : 1) << c.args;
  }

  // Without a snapshot every widen key counts as risky.
  caller.drop_port();
  EXPECT_TRUE(caller.profile({{"action", "set"}, {"patch", {{"permissionMode", "explore"}}}}).approval_always_required);
  EXPECT_FALSE(caller.profile({{"action", "set"}, {"patch", {{"language", "en"}}}}).approval_always_required);
}

TEST_F(SettingsTool, DefinitionAndHints) {
  const tools_core::ToolDefinition def = caller.tool()->definition();
  EXPECT_EQ(def.name, "manage_settings");
  EXPECT_EQ(def.input_schema["required"], (json{"plane", "action"}));
  EXPECT_EQ(def.input_schema["properties"]["action"]["enum"], (json{"inspect", "describe", "set", "create_workspace"}));
  EXPECT_FALSE(def.read_only);
  const tools_core::ExecutionHints hints = caller.tool()->execution_hints();
  EXPECT_EQ(hints.capability_ids, (std::vector<std::string>{"tolvane.settings"}));
  EXPECT_TRUE(hints.demand_gated);
}

}  // namespace settings_tool_test
}  // namespace hadrel::app::agent_tools
