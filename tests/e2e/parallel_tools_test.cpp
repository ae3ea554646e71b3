// A model turn asking for several reads at once, over stdio against the loopback fake provider.
#include <fake_llm_scripts.hpp>
#include <fake_llm_server.hpp>
#include <fake_llm_wires.hpp>

#include "agent_run_driver.hpp"

namespace tolvane::e2e {
namespace {

namespace fake_llm = tolvane::testing::fake_llm;
using nlohmann::json;

class ParallelTools : public AgentRunTest {
 protected:
  void SetUp() override { start_with_chat_provider(server_, session_); }

  fake_llm::FakeLlmServer server_;
  std::string session_;
};

// One reply with every call, each call's arguments in a fragment of its own.
fake_llm::FakeReply tool_calls_reply(const std::vector<std::tuple<std::string, std::string, json>>& calls) {
  fake_llm::FakeReply reply;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const auto& [id, name, arguments] = calls[i];
    reply.chunks.push_back(fake_llm::chat_tool_call_start(static_cast<int>(i), id, name));
    reply.chunks.push_back(fake_llm::chat_tool_call_fragment(static_cast<int>(i), arguments.dump()));
  }
  reply.chunks.push_back(fake_llm::chat_finish("tool_calls"));
  return reply;
}

TEST_F(ParallelTools, ReadsOfOneTurnAreAnnouncedTogetherAndAnsweredInOrder) {
  server_.script(fake_llm::wire_path(fake_llm::Wire::chat),
                 {tool_calls_reply({{"call_a", "list_dir", {{"path", "."}}},
                                    {"call_b", "read_file", {{"path", "missing-b.txt"}}},
                                    {"call_c", "read_file", {{"path", "missing-c.txt"}}}}),
                  fake_llm::chat_text_reply({"Read."})});
  const json context = {{"sessionId", session_},
                        {"runId", "parallel-reads"},
                        {"modelSelection", {{"providerId", "fake"}, {"modelId", "fake-model"}}}};
  ASSERT_TRUE(start_run("look around", context).contains("result"));
  const auto events = collect_until_done("parallel-reads");
  std::vector<std::string> order;  // "call:<id>" and "result:<id>" as they reached the shell
  for (const auto& e : events) {
    const std::string type = agent_event_type(e);
    const auto& payload = e["params"]["payload"];
    if (type == "tool_call") order.push_back("call:" + payload.value("callId", ""));
    if (type == "tool_result") order.push_back("result:" + payload.value("callId", ""));
  }
  EXPECT_EQ(order, (std::vector<std::string>{"call:call_a", "call:call_b", "call:call_c", "result:call_a",
                                             "result:call_b", "result:call_c"}))
      << json(events).dump();
  for (const auto& e : events) EXPECT_NE(agent_event_type(e), "error") << e.dump();
  EXPECT_EQ(server_.requests().size(), 2u);
}

}  // namespace
}  // namespace tolvane::e2e
