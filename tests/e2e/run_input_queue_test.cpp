// The run input queue of a session, driven through `command.invoke` over the
// real binary's pipes: fill, edit under revision checks, reorder, cancel.
#include "core_fixture.hpp"

namespace tolvane::e2e {
namespace run_input_queue_test_detail {

class RunInputQueue : public CoreTest {
 protected:
  void SetUp() override {
    start();
    const auto created = invoke("create_session", nlohmann::json::object());
    ASSERT_TRUE(created["result"].is_object()) << created.dump();
    session_ = created["result"]["id"];
  }
  nlohmann::json invoke(const std::string& command, nlohmann::json args) {
    if (!session_.empty() && args.is_object() && !args.contains("sessionId")) args["sessionId"] = session_;
    const nlohmann::json frame{{"jsonrpc", "2.0"},
                               {"id", ++next_id_},
                               {"method", "command.invoke"},
                               {"params", {{"command", command}, {"args", args}}}};
    return call(frame.dump());
  }
  std::vector<std::string> queue_ids() {
    const auto listed = invoke("list_run_input_queue", nlohmann::json::object());
    EXPECT_TRUE(listed["result"].is_array()) << listed.dump();
    std::vector<std::string> ids;
    for (const auto& item : listed["result"]) ids.push_back(item["id"]);
    return ids;
  }
  std::string session_;
  int next_id_ = 0;
};

TEST_F(RunInputQueue, FillEditReorderAndCancel) {
  const auto first = invoke("enqueue_run_input", {{"text", "first"}});
  ASSERT_TRUE(first["result"].is_object()) << first.dump();
  const auto second = invoke("enqueue_run_input", {{"content", "second"}, {"mode", "steer"}});
  const std::string a = first["result"]["id"];
  const std::string b = second["result"]["id"];
  EXPECT_EQ(first["result"]["position"], 1024);
  EXPECT_EQ(second["result"]["position"], 2048);
  EXPECT_EQ(second["result"]["mode"], "steer");
  EXPECT_EQ(queue_ids(), (std::vector<std::string>{a, b}));

  // A stale revision changes nothing and tells the shell to list again.
  const auto stale =
      invoke("update_run_input", {{"id", a}, {"text", "edited"}, {"expectedRevision", 5}, {"mode", "followUp"}});
  EXPECT_EQ(stale["error"]["code"], -32603) << stale.dump();
  EXPECT_EQ(stale["error"]["message"], "RUN_INPUT_REVISION_CONFLICT: 队列项已发生变化");
  EXPECT_FALSE(stale["error"].contains("data"));

  const auto edited =
      invoke("update_run_input", {{"id", a}, {"text", "edited"}, {"expectedRevision", 1}, {"mode", "followUp"}});
  ASSERT_TRUE(edited["result"].is_object()) << edited.dump();
  EXPECT_EQ(edited["result"]["text"], "edited");
  EXPECT_EQ(edited["result"]["revision"], 2);

  // The edit raised the revision: a move that still names 1 loses the race.
  const auto lost = invoke("move_run_input", {{"id", a}, {"expectedRevision", 1}, {"afterId", b}});
  EXPECT_EQ(lost["error"]["message"], "RUN_INPUT_REVISION_CONFLICT: 队列项已发生变化") << lost.dump();
  const auto moved = invoke("move_run_input", {{"id", a}, {"expectedRevision", 2}, {"afterId", b}});
  ASSERT_TRUE(moved["result"].is_array()) << moved.dump();
  EXPECT_EQ(moved["result"][0]["id"], b);
  EXPECT_EQ(moved["result"][1]["position"], 2048);
  EXPECT_EQ(queue_ids(), (std::vector<std::string>{b, a}));

  EXPECT_EQ(invoke("cancel_run_input", {{"id", b}})["result"], (nlohmann::json{{"ok", true}}));
  EXPECT_EQ(queue_ids(), (std::vector<std::string>{a}));
  EXPECT_EQ(invoke("clear_run_input_queue", nlohmann::json::object())["result"], (nlohmann::json{{"ok", true}}));
  EXPECT_TRUE(queue_ids().empty());
}

TEST_F(RunInputQueue, RefusalsCarryTheirCodes) {
  const auto unknown = invoke("enqueue_run_input", {{"sessionId", "missing"}, {"text", "x"}});
  EXPECT_EQ(unknown["error"]["message"], "session not found in this tenant") << unknown.dump();
  EXPECT_EQ(unknown["error"]["data"]["code"], "session-not-found");

  const auto lifecycle = invoke("start_run", nlohmann::json::object());
  EXPECT_EQ(lifecycle["error"]["data"],
            (nlohmann::json{{"code", "use-agent-run"},
                            {"hint", "运行生命周期走 JSON-RPC 方法 agent.run"},
                            {"message", "use agent.run"}}))
      << lifecycle.dump();
}

}  // namespace run_input_queue_test_detail
}  // namespace tolvane::e2e
