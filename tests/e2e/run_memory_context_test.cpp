// What a run knows of its user, session and plan: the legacy USER.md profile
// and MEMORY.md excerpt of the memory folder and the session's own notes reach
// the model, and the plan it declares with `update_plan` is kept and settled.
#include <filesystem>
#include <fstream>

#include <fake_llm_server.hpp>
#include <fake_llm_wires.hpp>

#include "agent_run_driver.hpp"

namespace tolvane::e2e {
namespace {

namespace fake_llm = tolvane::testing::fake_llm;
using fake_llm::Wire;
using nlohmann::json;

class RunMemoryContext : public AgentRunTest {
 protected:
  void SetUp() override {
    start();
    session_ = create_session();
    ASSERT_FALSE(session_.empty());
    save_default_provider(server_.url(fake_llm::wire_base(Wire::chat)), fake_llm::wire_style(Wire::chat));
  }

  void write(const std::filesystem::path& relative, const std::string& text) {
    const auto path = std::filesystem::path(data_dir_.path()) / "memory" / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }

  fake_llm::FakeLlmServer server_;
  std::string session_;
};

TEST_F(RunMemoryContext, UserProfileMemoryAndSessionNotesReachTheRequest) {
  write("USER.md", "The user prefers metric units.");
  write("MEMORY.md", "Project Falcon ships in May.");
  write(std::filesystem::path("sessions") / session_ / "notes.md", "Note: the draft lives in outputs/falcon.md");
  server_.script(fake_llm::wire_path(Wire::chat), {fake_llm::wire_text_reply(Wire::chat, {"ok"})});
  const json context{{"sessionId", session_},
                     {"runId", "mem-1"},
                     {"modelSelection", {{"providerId", "fake"}, {"modelId", "fake-model"}}}};
  ASSERT_TRUE(start_run("when does falcon ship", context).contains("result"));
  const auto events = collect_until_done("mem-1");
  for (const auto& e : events) {
    EXPECT_NE(e["params"]["payload"].value("type", ""), "error") << e.dump();
  }
  const auto requests = server_.requests();
  ASSERT_FALSE(requests.empty());
  const std::string body = json::parse(requests.back().body).dump();
  EXPECT_NE(body.find("The user prefers metric units."), std::string::npos) << body;
  EXPECT_NE(body.find("Project Falcon ships in May."), std::string::npos) << body;
  EXPECT_NE(body.find("Note: the draft lives in outputs/falcon.md"), std::string::npos) << body;
}

// The planning tool over stdio: a run that calls `update_plan` announces its
// plan with `planning_updated`, keeps it as the session's to-do list, and
// settles that plan when it ends.
TEST_F(RunMemoryContext, UpdatePlanAnnouncesThePlanAndTheRunSettlesIt) {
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
