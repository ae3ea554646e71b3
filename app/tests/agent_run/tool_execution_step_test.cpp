#include <hadrel_lib/agent/run/tool_exec.hpp>
#include <hadrel_lib/agent/run/tool_lifecycle.hpp>

#include <stdexcept>

#include <gtest/gtest.h>

#include "agent_run_fakes.hpp"

namespace hadrel::app::agent_run {
namespace tool_execution_step_test {

using agent_run_fakes::FakeTool;
using agent_run_fakes::run_sync;
using agent_runtime::AuthorizationLevel;
using nlohmann::json;
using ToolExecutionStep = agent_run_fakes::RunStore;

agent_runtime::LifecycleHookRegistration lifecycle_hook(std::string id, agent_runtime::LifecycleHookPoint point,
                                                        agent_runtime::LifecycleEffect effect, int* calls) {
  agent_runtime::LifecycleHookRegistration r;
  r.hook_id = std::move(id);
  r.point = point;
  r.authority = {true, true, true};
  r.handler = [effect, calls](const agent_runtime::LifecycleRequest&,
                              AuthorizationLevel) -> boost::asio::awaitable<agent_runtime::LifecycleEffect> {
    if (calls) ++*calls;
    co_return effect;
  };
  return r;
}

AuthorizedCall authorized(const RegularTaskState& state, tools_core::ToolHandle tool, std::string call_id,
                          std::uint64_t request_key = 1) {
  AuthorizedCall call;
  call.tool = std::move(tool);
  call.arguments = json::object();
  call.context = clone_tool_context(state.base_context, call_id);
  call.call_id = call_id;
  call.tool_name = call.tool->definition().name;
  call.request_key = request_key;
  return call;
}

TEST_F(ToolExecutionStep, LifecycleRequireApprovalRefusesAnApprovedCall) {
  ASSERT_TRUE(state_.lifecycle_hooks->register_hook(
      lifecycle_hook("policy", agent_runtime::LifecycleHookPoint::tool_pre_execute,
                     agent_runtime::LifecycleEffect::contribute(AuthorizationLevel::require_approval), nullptr)));
  auto tool = FakeTool::make("write_file");
  auto result = run_sync(execute_authorized(state_, authorized(state_, tool, "call_1")));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), (ExecutionRefusal{"tool-execution.authorization", "TOOL_LIFECYCLE_DENIED",
                                              "tool lifecycle did not authorize execution after host approval"}));
  EXPECT_EQ(tool->executions.load(), 0);
}

TEST_F(ToolExecutionStep, SameCallTwiceInOneRequestRunsOnce) {
  auto tool = FakeTool::make("write_file");
  EXPECT_TRUE(run_sync(execute_authorized(state_, authorized(state_, tool, "call_1", 7))));
  auto second = run_sync(execute_authorized(state_, authorized(state_, tool, "call_1", 7)));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code, "TOOL_CALL_ALREADY_STARTED");
  EXPECT_EQ(second.error().message, "tool call was already started in this request; refusing duplicate effects");
  EXPECT_TRUE(run_sync(execute_authorized(state_, authorized(state_, tool, "call_1", 8))));
  EXPECT_EQ(tool->executions.load(), 2);
  EXPECT_EQ(tool->seen_call_ids, (std::vector<std::string>{"call_1", "call_1"}));
}

TEST_F(ToolExecutionStep, PanicsAreContainedToTheCall) {
  auto text_panic = FakeTool::make("boom");
  text_panic->on_execute = [](json, const tools_core::ToolContext&) -> boost::asio::awaitable<tools_core::ToolOutput> {
    throw std::runtime_error("index out of range");
    co_return tools_core::ToolOutput{};
  };
  auto result = run_sync(execute_authorized(state_, authorized(state_, text_panic, "call_1")));
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->is_error);
  EXPECT_EQ(result->text, "工具 boom 内部崩溃（已隔离，sidecar 继续运行）：index out of range。请换一种写法或改用其它工具。");

  auto odd_panic = FakeTool::make("odd");
  odd_panic->on_execute = [](json, const tools_core::ToolContext&) -> boost::asio::awaitable<tools_core::ToolOutput> {
    throw 42;
    co_return tools_core::ToolOutput{};
  };
  auto odd = run_sync(execute_authorized(state_, authorized(state_, odd_panic, "call_2")));
  ASSERT_TRUE(odd);
  EXPECT_NE(odd->text.find("：unknown panic。"), std::string::npos);
}

TEST_F(ToolExecutionStep, AfterToolRecordsObservesOnceAndAddsPluginNotes) {
  int observed = 0;
  ASSERT_TRUE(state_.lifecycle_hooks->register_hook(lifecycle_hook(
      "observer", agent_runtime::LifecycleHookPoint::tool_post_execute, agent_runtime::LifecycleEffect::observe(),
      &observed)));
  auto plugins = std::make_shared<agent_run_fakes::ScriptedPluginRuntime>();
  plugins->outputs["post"] = agent_run_fakes::hook_prints(
      R"({"systemMessage":"checked","hookSpecificOutput":{"hookEventName":"PostToolUse","additionalContext":"ctx"}})");
  state_.plugin_hooks =
      agent_run_fakes::ScriptedPluginRuntime::plugin_set(plugins, hooks::HookEvent::PostToolUse, {"post"});
  llm::LlmToolCall call{"call_1", "__finish__done", "{}", {}};
  auto output = tools_core::tool_output_text("all done");
  ASSERT_TRUE(run_sync(after_tool(state_, call, json::object(), output)));
  ASSERT_TRUE(run_sync(after_tool(state_, {"call_2", "write_file", "{}", {}}, json::object(), output)));
  EXPECT_EQ(observed, 2);
  // A second after_tool of the same call in the same step records again but observes no more.
  ASSERT_TRUE(run_sync(after_tool(state_, {"call_2", "write_file", "{}", {}}, json::object(), output)));
  EXPECT_EQ(observed, 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE tool_call_id = 'call_1' AND role = 'tool'"), 1);
  EXPECT_EQ(sink_->of<agent_runtime::ToolResultEvent>().front().result, "all done");
  ASSERT_GE(state_.system_notes.size(), 2u);
  EXPECT_EQ(state_.system_notes[0], "[插件Hook上下文] ctx");
  EXPECT_EQ(state_.system_notes[1], "[插件Hook通知] checked");
  ASSERT_FALSE(plugins->inputs.empty());
  EXPECT_NE(plugins->inputs[0].find(R"("tool_name":"__finish__done")"), std::string::npos);
  EXPECT_NE(plugins->inputs[0].find(R"("tool_response":{"content":"all done","is_error":false)"), std::string::npos);
}

}  // namespace tool_execution_step_test
}  // namespace hadrel::app::agent_run
