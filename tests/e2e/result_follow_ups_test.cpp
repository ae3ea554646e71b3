// What the follow-ups of a run's tool results show the model, over stdio
// against the loopback fake provider: a path read that fails a second time
// is reminded, and the next request carries the run's guidance notes.
#include <fake_llm_scripts.hpp>
#include <fake_llm_server.hpp>
#include <fake_llm_wires.hpp>

#include "agent_run_driver.hpp"

namespace tolvane::e2e {
namespace {

namespace fake_llm = tolvane::testing::fake_llm;
using nlohmann::json;

class ResultFollowUps : public AgentRunTest {
 protected:
  void SetUp() override { start_with_chat_provider(server_, session_); }

  fake_llm::FakeReply tool_call_reply(const std::string& id, const std::string& name, const json& arguments) {
    fake_llm::FakeReply reply;
    reply.chunks.push_back(fake_llm::chat_tool_call_start(0, id, name));
    reply.chunks.push_back(fake_llm::chat_tool_call_fragment(0, arguments.dump()));
    reply.chunks.push_back(fake_llm::chat_finish("tool_calls"));
    return reply;
  }

  fake_llm::FakeLlmServer server_;
  std::string session_;
};

TEST_F(ResultFollowUps, SecondFailedReadOfAMissingPathIsRemindedAndNotesReachTheModel) {
  server_.script(fake_llm::wire_path(fake_llm::Wire::chat),
                 {tool_call_reply("call_l", "list_dir", {{"path", "."}}),
                  tool_call_reply("call_a", "read_file", {{"path", "missing-follow-up.txt"}}),
                  tool_call_reply("call_b", "read_file", {{"path", "missing-follow-up.txt"}}),
                  fake_llm::chat_text_reply({"Nothing there."})});
  const json context = {{"sessionId", session_},
                        {"runId", "follow-ups"},
                        {"modelSelection", {{"providerId", "fake"}, {"modelId", "fake-model"}}}};
  ASSERT_TRUE(start_run("read the file", context).contains("result"));
  const auto events = collect_until_done("follow-ups");
  std::vector<std::string> results;
  for (const auto& e : events) {
    if (agent_event_type(e) == "tool_result") results.push_back(e["params"]["payload"].value("result", ""));
  }
  ASSERT_EQ(results.size(), 3u) << json(events).dump();
  results.erase(results.begin());
  const std::string reminder = "[失败提醒] 该路径此前已读失败（不存在）。请先确认路径或创建文件。";
  EXPECT_EQ(results[0].find(reminder), std::string::npos) << results[0];
  EXPECT_NE(results[1].find("\n\n" + reminder), std::string::npos) << results[1];

  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 4u);
  // The first successful exploring call gave the action-continuity note.
  const std::string note = "[行动连续性]";
  EXPECT_EQ(requests[0].body.find(note), std::string::npos);
  EXPECT_NE(requests[1].body.find(note), std::string::npos);
}

}  // namespace
}  // namespace tolvane::e2e
