#include <hadrel_lib/host/product_dispatch/sessions_commands.hpp>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include <hadrel_lib/host/agent_backend.hpp>
#include <hadrel_repos/sessions.hpp>

#include "session_commands_store.hpp"

namespace hadrel::app::product_dispatch {
namespace sessions_commands_test {

class SessionsCommands : public session_commands_store::SessionCommandStore {
protected:
  void add_session(const std::string &id, std::int64_t updated_at = 1) {
    exec(fmt::format("INSERT INTO sessions (id, title, created_at, updated_at) "
                     "VALUES ('{}', 'title {}', 1, {})",
                     id, id, updated_at));
  }
  void add_active_run(const std::string &session) {
    exec(
        fmt::format("INSERT INTO agent_runs (run_id, session_id, source, "
                    "status, mode, created_at, updated_at) "
                    "VALUES ('run-{}', '{}', 'local', 'running', 'work', 1, 1)",
                    session, session));
  }
  repos::SessionRecord stored(const std::string &id) {
    auto found = repos::get_session(conn(), id);
    EXPECT_TRUE(found && *found);
    return found && *found ? **found : repos::SessionRecord{};
  }

};

TEST_F(SessionsCommands, ListsMostRecentlyUpdatedFirstInSessionForm) {
  add_session("a", 5);
  add_session("b", 9);
  auto answer = run("list_sessions");
  ASSERT_TRUE(answer) << answer.error();
  ASSERT_EQ(answer->size(), 2u);
  EXPECT_EQ((*answer)[0]["id"], "b");
  EXPECT_EQ((*answer)[1]["id"], "a");
  EXPECT_EQ((*answer)[0]["title"], "title b");
  EXPECT_EQ((*answer)[0]["interactionMode"], "work");
  EXPECT_FALSE((*answer)[0].contains("workDir"));
}

TEST_F(SessionsCommands,
       SearchMatchesTitlesLiterallyAndTreatsMissingQueryAsEmpty) {
  add_session("a");
  exec("INSERT INTO sessions (id, title, created_at, updated_at) VALUES ('p', "
       "'100% done', 1, 2)");
  auto found = run("search_sessions", {{"query", "100%"}});
  ASSERT_TRUE(found) << found.error();
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0]["id"], "p");
  EXPECT_EQ((*found)[0]["matchKind"], "title");
  EXPECT_EQ(run("search_sessions", {{"query", "0_"}})->size(), 0u);
  auto empty = run("search_sessions");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->is_array());
  EXPECT_TRUE(empty->empty());
}

TEST_F(SessionsCommands, CreatesWorkAndConversationSessions) {
  auto work =
      run("create_session", {{"title", " Plan "}, {"workDir", "/tmp/x"}});
  ASSERT_TRUE(work) << work.error();
  EXPECT_EQ((*work)["title"], "Plan");
  EXPECT_EQ((*work)["workDir"], "/tmp/x");
  EXPECT_EQ((*work)["interactionMode"], "work");
  EXPECT_EQ(stored((*work)["id"]).title, "Plan");

  auto chat = run("create_session", {{"interactionMode", " conversation "}});
  ASSERT_TRUE(chat) << chat.error();
  EXPECT_EQ((*chat)["interactionMode"], "conversation");
  EXPECT_EQ((*chat)["title"], repos::kDefaultSessionTitle);

  auto bad = run("create_session", {{"interactionMode", "Work"}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "interactionMode must be work|conversation, got Work");
}

TEST_F(SessionsCommands, UpdateMetaReadsTopLevelThenPatch) {
  add_session("s");
  exec("UPDATE sessions SET work_dir = '/old' WHERE id = 's'");
  auto answer = run(
      "update_session_meta",
      {{"id", "s"},
       {"sessionId", "  "},
       {"pinned", "yes"},
       {"workDir", nullptr},
       {"groupName", ""},
       {"patch", {{"pinned", true}, {"workDir", "/new"}, {"title", " T "}}}});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["pinned"], true);
  EXPECT_EQ((*answer)["title"], "T");
  EXPECT_FALSE(answer->contains("workDir"));
  EXPECT_EQ((*answer)["groupName"], "");
  const auto row = stored("s");
  EXPECT_TRUE(row.pinned);
  EXPECT_EQ(row.group_name, std::optional<std::string>(""));
  EXPECT_FALSE(row.work_dir);

  auto cleared =
      run("update_session_meta",
          {{"sessionId", "s"}, {"groupName", 3}, {"archived", true}});
  ASSERT_TRUE(cleared) << cleared.error();
  EXPECT_FALSE(cleared->contains("groupName"));
  EXPECT_EQ((*cleared)["archived"], true);
}

TEST_F(SessionsCommands, UpdateMetaNeedsAnIdAndAnExistingSession) {
  auto missing = run("update_session_meta", {{"pinned", true}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "id required");
  EXPECT_FALSE(run("update_session_meta", {{"id", "nope"}, {"pinned", true}}));
}

TEST_F(SessionsCommands, WorkDirChangeOnBusySessionIsACodedRefusal) {
  add_session("s");
  add_active_run("s");
  auto refused = run("update_session_meta",
                     {{"sessionId", "s"}, {"workDir", "/elsewhere"}});
  ASSERT_FALSE(refused);
  const auto error = nlohmann::json::parse(refused.error());
  EXPECT_EQ(error["code"], "session-has-active-run");
  EXPECT_EQ(error["message"],
            "会话仍有进行中的任务，无法修改工作目录（session-has-active-run）");
  EXPECT_FALSE(error.contains("hint"));
  EXPECT_FALSE(stored("s").work_dir);

  // Other metadata may still change while the run goes on.
  auto pinned =
      run("update_session_meta", {{"sessionId", "s"}, {"pinned", true}});
  ASSERT_TRUE(pinned) << pinned.error();
}

TEST_F(SessionsCommands, CommandsWithoutTheirServiceAnswerNotAvailable) {
  add_session("s");
  for (std::string_view name :
       {"compact_session", "export_session_transcript", "list_workspace_projects",
        "save_task_evidence_snapshot"}) {
    auto answer = run(name, {{"sessionId", "s"}});
    ASSERT_FALSE(answer) << name;
    const auto error = nlohmann::json::parse(answer.error());
    EXPECT_EQ(error["code"], "NOT_AVAILABLE_IN_BUILD") << name;
  }
}

TEST_F(SessionsCommands, UnknownNameIsAnInternalFailure) {
  auto answer = run("list_everything");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(),
            "internal product_dispatch: unhandled list_everything");
}

TEST_F(SessionsCommands, DispatcherRoutesSessionNames) {
  boost::asio::io_context io;
  auto done = boost::asio::co_spawn(
      io,
      dispatch_product_command(" list_sessions ", nlohmann::json::object(),
                               context_),
      boost::asio::use_future);
  io.run();
  auto answer = done.get();
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_TRUE(answer->is_array());
}

// The stdio session methods over the same store.
class SessionMethods : public SessionsCommands {
protected:
  void SetUp() override {
    SessionsCommands::SetUp();
    backend_.emplace(AgentBackendConfig{dir_.string(), std::nullopt,
                                        std::nullopt, context_.core, nullptr});
  }
  template <typename T> T await(boost::asio::awaitable<T> op) {
    boost::asio::io_context io;
    auto done =
        boost::asio::co_spawn(io, std::move(op), boost::asio::use_future);
    io.run();
    return done.get();
  }
  std::optional<AgentBackend> backend_;
};

TEST_F(SessionMethods, CreateGetListAndUnknownIds) {
  auto created = await(
      backend_->create_rpc_session({" Report ", std::nullopt, std::nullopt}));
  ASSERT_TRUE(created);
  EXPECT_EQ((*created)["title"], "Report");
  const std::string id = (*created)["id"];

  auto got = await(backend_->get_rpc_session(id));
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((**got)["id"], id);
  auto none = await(backend_->get_rpc_session("nope"));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  auto listed = await(backend_->list_rpc_sessions());
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);

  auto chat = await(backend_->create_rpc_session(
      {std::nullopt, std::nullopt, " conversation "}));
  ASSERT_TRUE(chat);
  EXPECT_EQ((*chat)["interactionMode"], "conversation");
  auto bad =
      await(backend_->create_rpc_session({std::nullopt, std::nullopt, "chat"}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, -32602);
  EXPECT_EQ(bad.error().message, "interactionMode must be work|conversation");
}

TEST_F(SessionMethods, UpdateValidatesTitleAndGuardsWorkDir) {
  add_session("s");
  device_agent::SessionUpdateRequest blank;
  blank.session_id = "s";
  blank.title = "   ";
  auto refused = await(backend_->update_rpc_session(blank));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "title must not be empty");

  device_agent::SessionUpdateRequest titled;
  titled.session_id = "s";
  titled.title = " Report ";
  titled.pinned = true;
  auto updated = await(backend_->update_rpc_session(titled));
  ASSERT_TRUE(updated && *updated);
  EXPECT_EQ((**updated)["title"], "Report");
  EXPECT_EQ((**updated)["pinned"], true);

  titled.session_id = "nope";
  auto none = await(backend_->update_rpc_session(titled));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  add_active_run("s");
  device_agent::SessionUpdateRequest move;
  move.session_id = "s";
  move.work_dir = device_agent::ThreeState::set("/elsewhere");
  auto busy = await(backend_->update_rpc_session(move));
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().code, -32603);
  EXPECT_EQ(busy.error().message,
            "会话仍有进行中的任务，无法修改工作目录（session-has-active-run）");
  ASSERT_TRUE(busy.error().data);
  EXPECT_EQ((*busy.error().data)["code"], "session-has-active-run");
}

TEST_F(SessionMethods, DeleteReportsMissingAndBusySessions) {
  auto missing = await(backend_->delete_rpc_session("nope"));
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);

  add_session("s");
  add_active_run("s");
  auto busy = await(backend_->delete_rpc_session("s"));
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message,
            "会话仍有进行中的任务，无法删除（session-has-active-run）");
  stored("s");
}

TEST_F(SessionMethods, MessagesPageBackwardsFromACursor) {
  add_session("s");
  for (int i = 1; i <= 5; ++i) {
    exec(fmt::format(
        "INSERT INTO messages (id, session_id, role, content, created_at) "
        "VALUES ('m{}', 's', 'user', 'text {}', {})",
        i, i, i * 10));
  }
  device_agent::SessionMessagesRequest all;
  all.session_id = "s";
  auto every = await(backend_->list_rpc_session_messages(all));
  ASSERT_TRUE(every) << every.error().message;
  ASSERT_EQ(every->size(), 5u);
  EXPECT_EQ(every->front().id, "m1");

  device_agent::SessionMessagesRequest page;
  page.session_id = "s";
  page.limit = 2;
  auto newest = await(backend_->list_rpc_session_messages(page));
  ASSERT_TRUE(newest);
  ASSERT_EQ(newest->size(), 2u);
  EXPECT_EQ((*newest)[0].id, "m4");
  EXPECT_EQ((*newest)[1].id, "m5");

  page.before_created_at = (*newest)[0].created_at;
  page.before_id = (*newest)[0].id;
  auto older = await(backend_->list_rpc_session_messages(page));
  ASSERT_TRUE(older);
  ASSERT_EQ(older->size(), 2u);
  EXPECT_EQ((*older)[0].id, "m2");
  EXPECT_EQ((*older)[1].id, "m3");
}

} // namespace sessions_commands_test
} // namespace hadrel::app::product_dispatch
