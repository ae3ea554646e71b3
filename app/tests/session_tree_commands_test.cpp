#include <hadrel_lib/host/product_dispatch/sessions_commands.hpp>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include <set>
#include <string>

#include <hadrel_lib/host/agent_backend.hpp>
#include <hadrel_repos/messages_repo.hpp>

#include "session_commands_store.hpp"

namespace hadrel::app::product_dispatch {
namespace session_tree_commands_test {

class SessionTreeCommands : public session_commands_store::SessionCommandStore {
protected:
  void SetUp() override {
    SessionCommandStore::SetUp();
    exec("INSERT INTO sessions (id, title, created_at, updated_at) VALUES "
         "('s', 'Draft', 1, 1), ('other', 'Other', 1, 1)");
    a_ = append("s", 1, "a");
    b_ = append("s", 2, "b");
  }
  std::string append(const std::string &session, std::int64_t at,
                     const std::string &content) {
    repos::MessageRecord message;
    message.session_id = session;
    message.role = "user";
    message.content = content;
    message.created_at = at;
    auto stored = repos::append_session_message(conn(), std::move(message));
    EXPECT_TRUE(stored);
    return stored ? stored->id : std::string();
  }

  std::string a_;
  std::string b_;
};

TEST_F(SessionTreeCommands, ArgumentAndStoreRefusalsAreAnsweredAsText) {
  struct Case {
    std::string_view name;
    nlohmann::json args;
    std::string error;
  };
  const Case cases[] = {
      {"fork_session", nlohmann::json::object(), "sessionId required"},
      {"fork_session", {{"sessionId", "  "}}, "sessionId required"},
      {"fork_session",
       {{"sessionId", "s"}, {"boundary", " Sideways "}},
       "invalid fork boundary: expected inclusive|exclusive, got "
       "Some(\"Sideways\")"},
      {"fork_session",
       {{"sessionId", "s"}, {"messageId", "nope"}},
       "消息 nope 不存在"},
      {"set_session_leaf", {{"sessionId", "s"}}, "messageId required"},
      {"set_session_leaf", {{"messageId", "x"}}, "sessionId required"},
      {"set_session_leaf", {{"sessionId", "s"}, {"messageId", "nope"}},
       "消息不存在"},
      {"get_session_branch", {{"id", "s"}}, "sessionId required"},
  };
  for (const auto &c : cases) {
    auto answer = run(c.name, c.args);
    ASSERT_FALSE(answer) << c.name << " " << c.args.dump();
    EXPECT_EQ(answer.error(), c.error) << c.name << " " << c.args.dump();
  }
}

TEST_F(SessionTreeCommands, ForkAnswersTheNewSessionInSessionForm) {
  auto forked = run("fork_session", {{"sessionId", " s "},
                                     {"messageId", b_},
                                     {"boundary", "EXCLUSIVE"}});
  ASSERT_TRUE(forked) << forked.error();
  EXPECT_EQ((*forked)["title"], "Draft (分支)");
  EXPECT_EQ((*forked)["interactionMode"], "work");
  EXPECT_NE((*forked)["id"], "s");

  auto branch = run("get_session_branch", {{"sessionId", (*forked)["id"]}});
  ASSERT_TRUE(branch) << branch.error();
  ASSERT_EQ((*branch)["activePathIds"].size(), 1u);
  EXPECT_EQ((*branch)["activePathIds"][0], (*branch)["leafMessageId"]);
  EXPECT_NE((*branch)["leafMessageId"], a_);
}

TEST_F(SessionTreeCommands, LeafChangesShowInTheBranch) {
  auto linear = run("get_session_branch", {{"sessionId", "s"}});
  ASSERT_TRUE(linear) << linear.error();
  EXPECT_EQ((*linear)["leafMessageId"], b_);
  EXPECT_FALSE((*linear)["hasFork"]);
  // Root first, down to the leaf.
  EXPECT_EQ((*linear)["activePathIds"], (nlohmann::json{a_, b_}));

  auto moved = run("set_session_leaf", {{"sessionId", "s"}, {"messageId", a_}});
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(*moved, (nlohmann::json{{"ok", true}}));
  const auto c = append("s", 3, "c");
  auto forked = run("get_session_branch", {{"sessionId", "s"}});
  ASSERT_TRUE(forked);
  EXPECT_EQ((*forked)["leafMessageId"], c);
  EXPECT_TRUE((*forked)["hasFork"]);

  const auto foreign = append("other", 4, "x");
  auto refused =
      run("set_session_leaf", {{"sessionId", "s"}, {"messageId", foreign}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "消息不属于该会话");
  EXPECT_EQ((*run("get_session_branch", {{"sessionId", "s"}}))["leafMessageId"],
            c);
}

TEST_F(SessionTreeCommands, SessionWithoutLeafHasNoLeafMember) {
  exec("INSERT INTO sessions (id, title, created_at, updated_at) VALUES "
       "('empty', 'E', 1, 1)");
  auto branch = run("get_session_branch", {{"sessionId", "empty"}});
  ASSERT_TRUE(branch) << branch.error();
  EXPECT_EQ(*branch, (nlohmann::json{{"activePathIds", nlohmann::json::array()},
                                     {"hasFork", false}}));
}

} // namespace session_tree_commands_test
} // namespace hadrel::app::product_dispatch
