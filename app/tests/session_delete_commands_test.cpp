#include <hadrel_lib/host/product_dispatch/sessions_commands.hpp>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <hadrel_core/core_state.hpp>
#include <hadrel_core/session_op_guard.hpp>

#include "session_commands_store.hpp"

namespace hadrel::app::product_dispatch {
namespace session_delete_commands_test {

class SessionDeleteCommands : public session_commands_store::SessionCommandStore {
 protected:
  void SetUp() override {
    SessionCommandStore::SetUp();
    exec("INSERT INTO sessions (id, title, created_at, updated_at) VALUES ('s', 'S', 1, 1), ('t', 'T', 1, 1)");
    exec("INSERT INTO messages (id, session_id, role, content, created_at) VALUES "
         "('m1', 's', 'user', 'a', 1), ('m2', 's', 'assistant', 'b', 2), ('m3', 's', 'user', 'c', 3)");
  }
  std::int64_t count(const std::string& sql) {
    auto row = conn().query_row(sql);
    return row && *row ? (*row)->get_i64(0).value_or(-1) : -1;
  }

};

TEST_F(SessionDeleteCommands, ArgumentRefusalsAreAnsweredAsText) {
  struct Case {
    std::string_view name;
    nlohmann::json args;
    std::string error;
  };
  const Case cases[] = {
      {"delete_session", nlohmann::json::object(), "id required"},
      {"delete_session", {{"sessionId", " "}}, "id required"},
      {"revert_session", {{"messageId", "m1"}}, "sessionId required"},
      {"revert_session", {{"sessionId", "s"}}, "messageId required"},
      {"revert_session", {{"sessionId", "s"}, {"messageId", "nope"}}, "消息 nope 不存在"},
  };
  for (const auto& c : cases) {
    auto answer = run(c.name, c.args);
    ASSERT_FALSE(answer) << c.name << " " << c.args.dump();
    EXPECT_EQ(answer.error(), c.error) << c.name << " " << c.args.dump();
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 3);
}

TEST_F(SessionDeleteCommands, DeleteTakesSessionIdOrId) {
  const nlohmann::json forms[] = {{{"id", "s"}}, {{"sessionId", "  "}, {"id", "t"}}};
  for (const auto& args : forms) {
    auto answer = run("delete_session", args);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, nlohmann::json({{"deleted", true}}));
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM sessions"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 0);
  // An unknown session is not an error.
  auto unknown = run("delete_session", {{"sessionId", "gone"}});
  ASSERT_TRUE(unknown);
  EXPECT_EQ(*unknown, nlohmann::json({{"deleted", true}}));
}

TEST_F(SessionDeleteCommands, DeletingABusySessionIsACodedError) {
  auto run_guard = core::acquire_session_guard(*core_, "s");
  ASSERT_TRUE(run_guard);
  auto answer = run("delete_session", {{"sessionId", "s"}});
  core::release_session_guard(*run_guard);
  ASSERT_FALSE(answer);
  const auto error = nlohmann::json::parse(answer.error());
  EXPECT_EQ(error, nlohmann::json({{"code", "session-has-active-run"},
                                   {"message", "会话仍有进行中的任务，无法删除（session-has-active-run）"}}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE session_id = 's'"), 3);

  const auto compacting = core::acquire_session_op_guard(core_->paths.memory_dir, "s");
  ASSERT_TRUE(compacting);
  auto blocked = run("delete_session", {{"sessionId", "s"}});
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), "会话正在压缩，无法同时删除，请完成后重试");
}

TEST_F(SessionDeleteCommands, RevertAnswersTheRemovedCount) {
  const auto dir = core::session_dir(*core_, "s");
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "compact-view.json") << "{}";

  auto answer = run("revert_session", {{"sessionId", " s "}, {"messageId", "m1"}});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, nlohmann::json({{"removed", 2}}));
  EXPECT_TRUE((*answer)["removed"].is_number_unsigned());
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 1);
  EXPECT_FALSE(std::filesystem::exists(dir / "compact-view.json"));
}

TEST_F(SessionDeleteCommands, RevertOfABusySessionKeepsItsText) {
  exec("INSERT INTO agent_runs (run_id, session_id, source, status, mode, created_at, updated_at) "
       "VALUES ('r', 's', 'local', 'running', 'work', 1, 1)");
  auto answer = run("revert_session", {{"sessionId", "s"}, {"messageId", "m1"}});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "会话仍有进行中的任务，无法回退（session-has-active-run）");
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 3);
}

}  // namespace session_delete_commands_test
}  // namespace hadrel::app::product_dispatch
