// Forking a session and moving its leaf through `command.invoke` over the
// real binary's pipes.
#include <hadrel_db/connection.hpp>

#include "core_fixture.hpp"

namespace tolvane::e2e {
namespace session_tree_test_detail {

class SessionTree : public CoreTest {
 protected:
  void SetUp() override { start(); }
  nlohmann::json invoke(const std::string& command, const nlohmann::json& args) {
    const nlohmann::json frame{{"jsonrpc", "2.0"},
                               {"id", ++next_id_},
                               {"method", "command.invoke"},
                               {"params", {{"command", command}, {"args", args}}}};
    return call(frame.dump());
  }
  void exec(const std::string& sql) {
    auto conn = hadrel::db::open_db_connection(data_dir_.path() + "/db/hadrel.sqlite");
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->execute_batch(sql)) << sql;
  }
  int next_id_ = 0;
};

TEST_F(SessionTree, ForkAndLeafRoundTrip) {
  const auto created = invoke("create_session", {{"title", "Trip"}});
  ASSERT_TRUE(created.contains("result")) << created.dump();
  const std::string id = created["result"]["id"];
  exec(fmt::format(
      "INSERT INTO messages (id, session_id, role, content, created_at) VALUES ('m1', '{0}', 'user', 'q', 1), "
      "('m2', '{0}', 'assistant', 'a', 2);"
      "INSERT INTO message_parents (message_id, session_id, parent_id) VALUES ('m1', '{0}', NULL), ('m2', '{0}', 'm1');"
      "INSERT INTO session_branch_state (session_id, leaf_message_id, updated_at) VALUES ('{0}', 'm2', 1);",
      id));

  const auto forked = invoke("fork_session", {{"sessionId", id}, {"messageId", "m2"}, {"boundary", "exclusive"}});
  ASSERT_TRUE(forked.contains("result")) << forked.dump();
  EXPECT_EQ(forked["result"]["title"], "Trip (分支)");
  const std::string fork_id = forked["result"]["id"];
  const auto fork_branch = invoke("get_session_branch", {{"sessionId", fork_id}});
  ASSERT_EQ(fork_branch["result"]["activePathIds"].size(), 1u) << fork_branch.dump();
  EXPECT_NE(fork_branch["result"]["leafMessageId"], "m1");

  const auto moved = invoke("set_session_leaf", {{"sessionId", id}, {"messageId", "m1"}});
  EXPECT_EQ(moved["result"], nlohmann::json({{"ok", true}})) << moved.dump();
  const auto branch = invoke("get_session_branch", {{"sessionId", id}});
  EXPECT_EQ(branch["result"],
            nlohmann::json({{"activePathIds", {"m1"}}, {"hasFork", false}, {"leafMessageId", "m1"}}));

  const auto missing = invoke("fork_session", {{"sessionId", "nope"}});
  EXPECT_EQ(missing["error"]["code"], -32603);
  EXPECT_EQ(missing["error"]["message"], "会话 nope 不存在");
}

}  // namespace session_tree_test_detail
}  // namespace tolvane::e2e
