// The planning tool over stdio: a run that calls `update_plan` announces its
// plan with `planning_updated`, keeps it as the session's to-do list, and
// settles that plan when it ends.
#include <fake_llm_server.hpp>
#include <fake_llm_wires.hpp>

#include "agent_run_driver.hpp"

namespace tolvane::e2e {
namespace {

namespace fake_llm = tolvane::testing::fake_llm;
using fake_llm::Wire;
using nlohmann::json;

class RunPlanning : public AgentRunTest {
 protected:
  void SetUp() override {
    start();
    session_ = create_session();
    ASSERT_FALSE(session_.empty());
    save_default_provider(server_.url(fake_llm::wire_base(Wire::chat)), fake_llm::wire_style(Wire::chat));
  }

  fake_llm::FakeLlmServer server_;
  std::string session_;
};

TEST_F(RunPlanning, UpdatePlanAnnouncesThePlanAndTheRunSettlesIt) {
  const json steps = {{"steps", json::array({{{"title", "核对输入"}, {"status", "inProgress"}}, {{"title", "写报告"}}})}};
  server_.script(fake_llm::wire_path(Wire::chat),
                 {fake_llm::wire_tool_call_reply(Wire::chat, "call_p", "update_plan", steps),
                  fake_llm::wire_tool_call_reply(Wire::chat, "call_f", "finish", {{"summary", "done"}})});
  const json context{{"sessionId", session_},
                     {"runId", "plan-1"},
                     {"modelSelection", {{"providerId", "fake"}, {"modelId", "fake-model"}}}};
  ASSERT_TRUE(start_run("plan the report", context).contains("result"));
  std::vector<json> planning;
  std::vector<json> todos;
  std::string plan_result;
  for (const auto& e : collect_until_done("plan-1")) {
    const auto& p = e["params"]["payload"];
    EXPECT_NE(p.value("type", ""), "error") << e.dump();
    if (p.value("type", "") == "planning_updated") planning.push_back(p);
    if (p.value("type", "") == "todo_update") todos.push_back(p);
    if (p.value("type", "") == "tool_result" && p.dump().find("call_p") != std::string::npos) plan_result = p.dump();
  }
  EXPECT_NE(plan_result.find("计划与进度已更新"), std::string::npos) << plan_result;
  // The tool's announcement, then the settlement at the end of the run.
  ASSERT_EQ(planning.size(), 2u);
  EXPECT_EQ(planning[0]["state"], "executing");
  EXPECT_EQ(planning[0]["decision"], "brief");
  EXPECT_EQ(planning[1]["state"], "settled");
  EXPECT_EQ(planning[1]["decision"], "planned");
  ASSERT_EQ(todos.size(), 1u);
  const std::string listed = todos[0].dump();
  EXPECT_NE(listed.find("核对输入"), std::string::npos) << listed;
  EXPECT_NE(listed.find("in_progress"), std::string::npos) << listed;
}

}  // namespace
}  // namespace tolvane::e2e
