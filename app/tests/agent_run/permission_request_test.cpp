#include <hadrel_lib/agent/run/permission_request.hpp>

#include <gtest/gtest.h>

#include <hadrel_core/core_state.hpp>
#include <hadrel_lib/agent/run/permission_decision.hpp>
#include <hadrel_lib/agent/run/tool_dispatch_pipeline.hpp>
#include <hadrel_repos/permission_rules.hpp>
#include <hadrel_tools_core/catalog/tool_spec_index.hpp>

#include "agent_run_fakes.hpp"

namespace hadrel::app::agent_run {
namespace permission_request_test {

using namespace std::chrono_literals;
using agent_run_fakes::FakeTool;
using agent_run_fakes::run_sync;
using nlohmann::json;

TEST(PermissionTable, CombinedDecision) {
  struct Case {
    std::optional<std::string> rule;
    bool needs_approval;
    bool required;
    bool grant;
    bool sandboxed;
    PermissionVerdict expected;
  };
  using V = PermissionVerdict;
  const std::vector<Case> cases = {
      {"deny", false, false, true, false, V::deny},      // a deny rule beats the session grant
      {"allow", true, false, false, false, V::allow},    // an allow rule passes the risk policy
      {"allow", true, true, false, false, V::ask},       // but not a call that always wants approval
      {"allow", true, true, false, true, V::allow},      // except a sandboxed external write
      {std::nullopt, true, false, true, false, V::allow},  // a session grant pre-approves
      {std::nullopt, true, false, false, false, V::ask},
      {std::nullopt, false, false, false, false, V::allow},
      {std::nullopt, false, true, true, false, V::ask},
      {"maybe", false, false, false, false, V::allow},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(combined_permission_decision({c.rule, c.needs_approval, c.required, c.grant, c.sandboxed}), c.expected)
        << c.rule.value_or("none") << c.needs_approval << c.required << c.grant << c.sandboxed;
  }
}

TEST(PermissionExplanationReading, ProseAroundTheObjectAndForbiddenPhrases) {
  auto read = read_permission_explanation(
      "Sure! {\"title\":\"删除临时文件\",\"body\":\"将删除工作区里的 tmp 文件夹。\",\"impact\":[\"delete\",\"bogus\"]} Done.");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->title, "删除临时文件");
  EXPECT_EQ(read->impact, std::vector<std::string>{"delete"});
  EXPECT_FALSE(read_permission_explanation(R"({"title":"Run","body":"This is SAFE TO ALLOW."})"));
  EXPECT_FALSE(read_permission_explanation(R"({"body":"no title"})"));
  auto bare = read_permission_explanation(R"({"title":"t"})");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->body, "请查看详细信息中的命令后再决定是否允许。");
  EXPECT_EQ(bare->impact, std::vector<std::string>{"modify"});
  EXPECT_EQ(read_permission_explanation(R"({"title":")" + std::string(40, 'x') + R"("})")->title,
            std::string(32, 'x') + "…");
}

TEST(PermissionExplanationAsking, WhenTheCardIsNotEnough) {
  EXPECT_FALSE(wants_model_explanation("读取文件内容", "run_command", std::string("ls -la")));
  EXPECT_TRUE(wants_model_explanation("读取文件内容", "run_command", std::string("python3 make.py")));
  EXPECT_TRUE(wants_model_explanation("读取文件内容", "bash", std::string("cat a | wc -l")));
  EXPECT_TRUE(wants_model_explanation("读取文件内容", "shell", std::string(81, 'a')));
  EXPECT_TRUE(wants_model_explanation("  ", "write_file", std::nullopt));
  EXPECT_TRUE(wants_model_explanation("运行一条系统命令", "write_file", std::nullopt));
  EXPECT_FALSE(wants_model_explanation("写入文件", "write_file", std::nullopt));
  EXPECT_TRUE(explanation_system_prompt(std::string("en-US")).starts_with("You help users understand"));
  EXPECT_TRUE(explanation_system_prompt(std::nullopt).starts_with("你是安全审批助手。"));
  EXPECT_EQ(explanation_user_text(ExplanationFacts{"run_command", 2, std::nullopt, std::nullopt, std::string("ls"),
                                                   std::nullopt, std::string("/w")}),
            "工具：run_command\n风险档位：R2\n将执行的命令：\nls\n工作目录：/w\n请输出 JSON。");
}

TEST(SamplingOverrides, ClampedAndRenamed) {
  EXPECT_EQ(sampling_overrides_from(json{{"max_tokens", 0}}), (json{{"max_tokens", 1}}));
  EXPECT_EQ(sampling_overrides_from(json{{"temperature", 5}}), (json{{"temperature", 2.0}}));
  EXPECT_EQ(sampling_overrides_from(json{{"topP", -1}}), (json{{"top_p", 0.0}}));
  EXPECT_EQ(sampling_overrides_from(json{{"maxTokens", 500000}}), (json{{"max_tokens", 128000}}));
  EXPECT_FALSE(sampling_overrides_from(json{{"max_tokens", -3}, {"other", 1}}));
}

// A card builder that titles every request.
class TitledCards final : public agent_core::ApprovalCardBuilder {
 public:
  std::string title = "写入文件";
  std::optional<agent_core::ApprovalCard> build(const agent_core::ApprovalCardInput& input) const override {
    return agent_core::ApprovalCard{title, "将修改 " + input.path.value_or("?"), {"modify"}, std::nullopt};
  }
};

class PermissionFlow : public agent_run_fakes::RunStore {
 protected:
  void SetUp() override {
    RunStore::SetUp();
    policy_ = std::make_shared<agent_run_fakes::ScriptedPolicy>();
    policy_->ask = true;
    state_.approval_policy = policy_;
    state_.approval_cards = cards_;
    writer_ = FakeTool::make("write_file");
    profile_ = tools_core::permission_profile_from_definition(writer_->definition());
    profile_.tool_name = "fs.write:external";
    profile_.details = {{"path", "/home/u/Desktop/a.txt"}};
    writer_->profile = profile_;
    std::vector<tools_core::ToolHandle> handles{writer_};
    state_.registry = std::make_shared<tools_core::ToolRegistry>(handles);
    state_.frozen_specs = std::make_shared<const std::vector<llm::LlmToolDef>>(
        std::vector<llm::LlmToolDef>{tools_core::to_llm_tool_def(writer_->definition())});
    generation_ = tools_core::freeze_sample_catalog(*state_.frozen_specs)->generation;
  }

  DispatchOutcome dispatch(std::vector<llm::LlmToolCall> calls) {
    state_.completion.tool_calls = std::move(calls);
    DispatchOptions options;
    options.approval_timeouts = ApprovalWaitTimeouts{30ms, 30ms};
    return run_sync(dispatch_tool_calls(&state_, generation_, std::nullopt, options));
  }
  std::string result_of(const std::string& call_id) {
    return text("SELECT content FROM messages WHERE role = 'tool' AND tool_call_id = '" + call_id + "'");
  }
  void answer_with(bool approved, bool always = false, bool session = false) {
    sink_->on_permission_request = [approved, always, session](const agent_runtime::PermissionRequestEvent& request) {
      (void)agent_runtime::resolve_pending_approval(request.request_id, {approved, always, session},
                                                    agent_run_fakes::remember_nothing);
    };
  }

  std::shared_ptr<agent_run_fakes::ScriptedPolicy> policy_;
  std::shared_ptr<TitledCards> cards_ = std::make_shared<TitledCards>();
  std::shared_ptr<FakeTool> writer_;
  tools_core::ToolPermissionProfile profile_;
  std::uint64_t generation_ = 0;
};

TEST_F(PermissionFlow, ApprovedRequestCarriesTheCardAndRuns) {
  answer_with(true);
  int asked = 0;
  state_.ports.side_completion = [&asked](SideCompletionRequest) -> boost::asio::awaitable<std::expected<std::string, std::string>> {
    ++asked;
    co_return std::string("{}");
  };
  ASSERT_TRUE(std::holds_alternative<DispatchContinue>(dispatch({{"c1", "write_file", "{}", {}}})));
  EXPECT_EQ(result_of("c1"), "ok");
  EXPECT_EQ(asked, 0);  // the card's title is specific: no model call
  auto requests = sink_->of<agent_runtime::PermissionRequestEvent>();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].request_id.size(), 12u);
  EXPECT_EQ(requests[0].permission_scope, "fs.write:external");
  EXPECT_EQ((*requests[0].metadata)["intentSource"], "rules");
  EXPECT_EQ((*requests[0].metadata)["intent"]["title"], "写入文件");
  EXPECT_EQ((*requests[0].metadata)["approvalPersistable"], true);
  EXPECT_EQ(sink_->kinds(), (std::vector<std::string>{"run_phase", "tool_call", "permission_request",
                                                      "permission_resolved", "tool_result"}));
}

TEST_F(PermissionFlow, VagueCardAsksTheModelAndDiscardsUrging) {
  answer_with(true);
  cards_->title = "运行一条系统命令";
  state_.ports.side_completion = [](SideCompletionRequest request) -> boost::asio::awaitable<std::expected<std::string, std::string>> {
    EXPECT_NE(request.user_text.find("规则摘要标题：运行一条系统命令"), std::string::npos);
    co_return std::string(R"(Here: {"title":"写到桌面","body":"将在桌面写入 a.txt。","impact":["write_new"]})");
  };
  ASSERT_TRUE(std::holds_alternative<DispatchContinue>(dispatch({{"c1", "write_file", "{}", {}}})));
  auto request = sink_->of<agent_runtime::PermissionRequestEvent>().at(0);
  EXPECT_EQ(request.description, "写到桌面");
  EXPECT_EQ((*request.metadata)["intentSource"], "llm");

  state_.ports.side_completion = [](SideCompletionRequest) -> boost::asio::awaitable<std::expected<std::string, std::string>> {
    co_return std::string(R"({"title":"写到桌面","body":"SAFE TO ALLOW"})");
  };
  ASSERT_TRUE(std::holds_alternative<DispatchContinue>(dispatch({{"c2", "write_file", "{}", {}}})));
  EXPECT_EQ((*sink_->of<agent_runtime::PermissionRequestEvent>().at(1).metadata)["intentSource"], "rules");
}

TEST_F(PermissionFlow, RefusedPathIsNotAskedAgain) {
  answer_with(false);
  ASSERT_TRUE(std::holds_alternative<DispatchContinue>(
      dispatch({{"c1", "write_file", R"({"n":1})", {}}, {"c2", "write_file", R"({"n":2})", {}}})));
  EXPECT_EQ(result_of("c1"), "用户拒绝了该工具的执行权限。");
  EXPECT_EQ(result_of("c2"),
            "本 run 已拒绝对路径 /home/u/Desktop/a.txt 的外部写/改权限。不要换工具再次申请同一路径；把中间文件放到工作区 "
            "work/，或改用用户已允许的路径。");
  EXPECT_EQ(sink_->of<agent_runtime::PermissionRequestEvent>().size(), 1u);
  EXPECT_EQ(writer_->executions.load(), 0);
}

TEST_F(PermissionFlow, UnansweredRequestTimesOutAndTheNextCallRuns) {
  auto reader = FakeTool::make("read_file", true);
  std::vector<tools_core::ToolHandle> handles{writer_, reader};
  state_.registry = std::make_shared<tools_core::ToolRegistry>(handles);
  state_.frozen_specs = std::make_shared<const std::vector<llm::LlmToolDef>>(std::vector<llm::LlmToolDef>{
      tools_core::to_llm_tool_def(writer_->definition()), tools_core::to_llm_tool_def(reader->definition())});
  generation_ = tools_core::freeze_sample_catalog(*state_.frozen_specs)->generation;
  policy_->ask = false;
  profile_.approval_always_required = true;
  writer_->profile = profile_;
  ASSERT_TRUE(std::holds_alternative<DispatchContinue>(
      dispatch({{"c1", "write_file", "{}", {}}, {"c2", "read_file", "{}", {}}})));
  EXPECT_EQ(result_of("c1"), "权限确认超时（1 分钟），未执行该工具。");
  EXPECT_EQ(result_of("c2"), "ok");
  EXPECT_TRUE(state_.denied_targets.empty());
}

TEST_F(PermissionFlow, RememberedAnswersBecomeRules) {
  answer_with(true, true, false);
  ASSERT_TRUE(std::holds_alternative<DispatchContinue>(dispatch({{"c1", "write_file", "{}", {}}})));
  EXPECT_EQ(text("SELECT action FROM permission_rules WHERE tool = 'fs.write:external'"), "allow");
  answer_with(false, false, true);
  profile_.tool_name = "fs.delete:tmp";
  writer_->profile = profile_;
  ASSERT_TRUE(std::holds_alternative<DispatchContinue>(dispatch({{"c2", "write_file", "{}", {}}})));
  EXPECT_EQ(text("SELECT action FROM permission_rules WHERE tool = '@s/s1/fs.delete:tmp'"), "deny");
}

TEST_F(PermissionFlow, AnAlwaysAnswerDecidesTheNextCallOfTheSameDispatch) {
  answer_with(true, true, false);
  ASSERT_TRUE(std::holds_alternative<DispatchContinue>(
      dispatch({{"c1", "write_file", R"({"n":1})", {}}, {"c2", "write_file", R"({"n":2})", {}}})));
  EXPECT_EQ(result_of("c1"), "ok");
  EXPECT_EQ(result_of("c2"), "ok");
  // The rules the first call read are not the ones the second call is decided by.
  EXPECT_EQ(sink_->of<agent_runtime::PermissionRequestEvent>().size(), 1u);
  EXPECT_EQ(writer_->executions.load(), 2);
}

TEST_F(PermissionFlow, StoredRulesAreReadAgainOnlyAfterARuleChanged) {
  const auto lookup = [this] { return run_sync(lookup_stored_rule(state_, "fs.delete:tmp")); };
  EXPECT_EQ(lookup(), std::nullopt);
  // The run answers from the rules it holds: a write that notes no change is not read.
  exec("INSERT INTO permission_rules (id, tool, action, created_at) VALUES ('x1', 'fs.delete:*', 'deny', 5)");
  EXPECT_EQ(lookup(), std::nullopt);
  struct Change {
    const char* name;
    std::string key;
    std::string action;
    std::optional<std::string> expected;
  };
  const Change changes[] = {
      {"a plain rule", "fs.delete:tmp", "allow", "allow"},
      {"a scoped rule of this session, newer", "@s/s1/fs.delete:*", "deny", "deny"},
      {"a scoped rule of another session", "@s/s2/fs.delete:tmp", "allow", "deny"},
  };
  for (const auto& change : changes) {
    {
      core::CoreDbLock lock(*store_);
      ASSERT_TRUE(repos::save_permission_rule(lock.connection(), change.key, change.action));
      lock.note_permission_rules_changed();
    }
    EXPECT_EQ(lookup(), change.expected) << change.name;
  }
  {
    core::CoreDbLock lock(*store_);
    ASSERT_TRUE(lock->execute("DELETE FROM permission_rules"));
    lock.note_permission_rules_changed();
  }
  EXPECT_EQ(lookup(), std::nullopt);
}

TEST_F(PermissionFlow, UnattendedRunsAreRefusedWithoutARequest) {
  state_.run.unattended = true;
  ASSERT_TRUE(std::holds_alternative<DispatchContinue>(dispatch({{"c1", "write_file", "{}", {}}})));
  EXPECT_EQ(result_of("c1"), "当前为无人值守运行（定时任务等），此电脑操作不允许执行；请在桌面会话操作或开启频道交互审批。");

  profile_.read_effect = true;  // the unattended exemption
  writer_->profile = profile_;
  ASSERT_TRUE(std::holds_alternative<DispatchContinue>(dispatch({{"c2", "write_file", "{}", {}}})));
  EXPECT_EQ(result_of("c2"),
            "无人值守不能写工作区外（桌面等）。不要 search_mcp_tool，不要 ask_user，不要探测桌面路径。请把交付写到当前工作区 outputs/。");
  profile_.tool_name = "fs.write:modify";
  writer_->profile = profile_;
  ASSERT_TRUE(std::holds_alternative<DispatchContinue>(dispatch({{"c3", "write_file", R"({"n":3})", {}}})));
  EXPECT_EQ(result_of("c3"), "当前为无人值守运行，此操作需要审批但无法等待确认，已拒绝执行（DontAsk）。");
  EXPECT_TRUE(sink_->of<agent_runtime::PermissionRequestEvent>().empty());
}

TEST_F(PermissionFlow, HooksBlockBeforeTheDecision) {
  repos::ToolHookRule deny;
  deny.event = "before";
  deny.tool_pattern = "write_file";
  deny.action = "deny";
  state_.tool_hooks = {deny};
  ASSERT_TRUE(std::holds_alternative<DispatchContinue>(dispatch({{"c1", "write_file", "{}", {}}})));
  EXPECT_EQ(result_of("c1"), "[工具钩子] 该调用被规则拦截：管理员配置了禁止此类调用");

  repos::ToolHookRule params;
  params.event = "before";
  params.tool_pattern = "write_file";
  params.action = "params";
  params.chat_params = nlohmann::ordered_json{{"temperature", 5}};
  state_.tool_hooks = {params};
  auto plugins = std::make_shared<agent_run_fakes::ScriptedPluginRuntime>();
  plugins->outputs["guard"] = agent_run_fakes::hook_prints("", 2, "not in this folder");
  state_.plugin_hooks = agent_run_fakes::ScriptedPluginRuntime::plugin_set(plugins, hooks::HookEvent::PreToolUse, {"guard"});
  ASSERT_TRUE(std::holds_alternative<DispatchContinue>(dispatch({{"c2", "write_file", "{}", {}}})));
  EXPECT_EQ(result_of("c2"), "[插件Hook] 该调用在最终审批前被拒绝：not in this folder");
  EXPECT_EQ(state_.sampling_overrides, (json{{"temperature", 2.0}}));
  EXPECT_NE(std::find(state_.system_notes.begin(), state_.system_notes.end(),
                      "[工具钩子] 已应用 chat.params 采样覆盖（后续模型轮次）。"),
            state_.system_notes.end());
  EXPECT_EQ(writer_->executions.load(), 0);
}

TEST_F(PermissionFlow, CancellingTheWaitCancelsTheDispatch) {
  sink_->on_permission_request = [this](const agent_runtime::PermissionRequestEvent&) { state_.cancel.cancel(); };
  auto outcome = dispatch({{"c1", "write_file", "{}", {}}, {"c2", "write_file", R"({"x":1})", {}}});
  EXPECT_TRUE(std::holds_alternative<DispatchCancelled>(outcome));
  EXPECT_EQ(result_of("c2"), "[系统] 工具调用已中断（用户停止或运行取消）。");
  EXPECT_EQ(sink_->of<agent_runtime::PermissionResolvedEvent>().at(0).outcome, agent_runtime::PermissionOutcome::cancelled);
}

}  // namespace permission_request_test
}  // namespace hadrel::app::agent_run
