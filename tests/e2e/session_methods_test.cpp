// The session methods and session commands over the real binary's pipes.
#include <hadrel_db/connection.hpp>

#include <filesystem>
#include <fstream>

#include "core_fixture.hpp"

namespace tolvane::e2e {
namespace session_methods_test_detail {

class SessionMethods : public CoreTest {
protected:
  void SetUp() override { start(); }
  nlohmann::json request(const std::string &method,
                         const nlohmann::json &params) {
    const nlohmann::json frame{{"jsonrpc", "2.0"},
                               {"id", ++next_id_},
                               {"method", method},
                               {"params", params}};
    return call(frame.dump());
  }
  void exec(const std::string &sql) {
    auto conn =
        hadrel::db::open_db_connection(data_dir_.path() + "/db/hadrel.sqlite");
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->execute(sql)) << sql;
  }
  int next_id_ = 0;
};

TEST_F(SessionMethods, CreateGetListUpdateAndDelete) {
  const auto created =
      request("session.create", {{"title", " Report "}, {"workDir", "/tmp"}});
  ASSERT_TRUE(created.contains("result")) << created.dump();
  EXPECT_EQ(created["result"]["title"], "Report");
  const std::string id = created["result"]["id"];

  const auto got = request("session.get", {{"sessionId", id}});
  EXPECT_EQ(got["result"]["id"], id);
  EXPECT_TRUE(
      request("session.get", {{"sessionId", "nope"}})["result"].is_null());

  const auto listed = request("session.list", nlohmann::json::object());
  ASSERT_TRUE(listed["result"].is_array()) << listed.dump();
  ASSERT_EQ(listed["result"].size(), 1u);
  EXPECT_EQ(listed["result"][0]["id"], id);

  const auto updated =
      request("session.update",
              {{"sessionId", id}, {"pinned", true}, {"title", "Final"}});
  EXPECT_EQ(updated["result"]["pinned"], true) << updated.dump();
  EXPECT_EQ(updated["result"]["title"], "Final");
  const auto blank =
      request("session.update", {{"sessionId", id}, {"title", "  "}});
  EXPECT_EQ(blank["error"]["code"], -32602);
  EXPECT_EQ(blank["error"]["message"], "title must not be empty");

  const auto bad_mode =
      request("session.create", {{"interactionMode", "chat"}});
  EXPECT_EQ(bad_mode["error"]["message"],
            "interactionMode must be work|conversation");

  const auto missing = request("session.delete", {{"sessionId", "nope"}});
  EXPECT_EQ(missing["result"]["deleted"], false) << missing.dump();
  const auto deleted = request("session.delete", {{"sessionId", id}});
  EXPECT_EQ(deleted["result"]["deleted"], true) << deleted.dump();
  EXPECT_TRUE(
      request("session.get", {{"sessionId", id}})["result"].is_null());
}

TEST_F(SessionMethods, DeletionRemovesMessagesArtifactsAndSessionDirectory) {
  const std::string id =
      request("session.create", nlohmann::json::object())["result"]["id"];
  const std::string other =
      request("session.create", nlohmann::json::object())["result"]["id"];
  exec(fmt::format(
      "INSERT INTO messages (id, session_id, role, content, created_at) "
      "VALUES ('m1', '{}', 'user', 'a', 1), ('m2', '{}', 'user', 'b', 2)",
      id, other));
  const std::filesystem::path session_dir =
      std::filesystem::path(data_dir_.path()) / "memory" / "sessions" / id;
  const std::filesystem::path artifact =
      std::filesystem::path(data_dir_.path()) / "artifacts" / "report.md";
  std::filesystem::create_directories(session_dir / "tool-outputs");
  std::ofstream(session_dir / "notes.md") << "notes";
  std::filesystem::create_directories(artifact.parent_path());
  std::ofstream(artifact) << "report";
  exec(fmt::format("INSERT INTO artifacts (id, session_id, kind, title, path, "
                   "created_at) VALUES ('a1', '{}', 'file', 'Report', '{}', 1)",
                   id, artifact.string()));

  const auto deleted = request("session.delete", {{"sessionId", id}});
  EXPECT_EQ(deleted, nlohmann::json({{"jsonrpc", "2.0"},
                                     {"id", next_id_},
                                     {"result", {{"deleted", true}}}}));

  const auto messages = request("session.messages", {{"sessionId", id}});
  EXPECT_EQ(messages["result"], nlohmann::json::array()) << messages.dump();
  EXPECT_EQ(request("session.messages", {{"sessionId", other}})["result"].size(),
            1u);
  EXPECT_FALSE(std::filesystem::exists(session_dir));
  EXPECT_FALSE(std::filesystem::exists(artifact));
  const auto listed = request("session.list", nlohmann::json::object());
  ASSERT_EQ(listed["result"].size(), 1u) << listed.dump();
  EXPECT_EQ(listed["result"][0]["id"], other);
}

TEST_F(SessionMethods, RevertAndDeleteThroughCommandInvoke) {
  const std::string id =
      request("session.create", nlohmann::json::object())["result"]["id"];
  exec(fmt::format(
      "INSERT INTO messages (id, session_id, role, content, created_at) "
      "VALUES ('m1', '{0}', 'user', 'a', 1), ('m2', '{0}', 'assistant', 'b', 2)",
      id));
  const auto reverted =
      request("command.invoke", {{"command", "revert_session"},
                                 {"args", {{"sessionId", id}, {"messageId", "m1"}}}});
  EXPECT_EQ(reverted["result"], nlohmann::json({{"removed", 1}}))
      << reverted.dump();
  const auto deleted = request("command.invoke", {{"command", "delete_session"},
                                                 {"args", {{"id", id}}}});
  EXPECT_EQ(deleted["result"], nlohmann::json({{"deleted", true}}))
      << deleted.dump();
  EXPECT_TRUE(
      request("session.get", {{"sessionId", id}})["result"].is_null());
}

TEST_F(SessionMethods, BusySessionRefusesDeletionAndWorkDirChange) {
  const std::string id =
      request("session.create", nlohmann::json::object())["result"]["id"];
  exec(fmt::format("INSERT INTO agent_runs (run_id, session_id, source, "
                   "status, mode, created_at, updated_at) "
                   "VALUES ('r1', '{}', 'local', 'running', 'work', 1, 1)",
                   id));
  for (const auto &[method, params, action] :
       {std::tuple{"session.delete", nlohmann::json{{"sessionId", id}}, "删除"},
        std::tuple{"session.update",
                   nlohmann::json{{"sessionId", id}, {"workDir", "/elsewhere"}},
                   "修改工作目录"}}) {
    const auto answer = request(method, params);
    EXPECT_EQ(answer["error"]["code"], -32603) << method;
    EXPECT_EQ(
        answer["error"]["message"],
        fmt::format("会话仍有进行中的任务，无法{}（session-has-active-run）",
                    action));
    EXPECT_EQ(answer["error"]["data"]["code"], "session-has-active-run")
        << method;
  }
  // The refused deletion left the session in place; so does the command form.
  EXPECT_EQ(request("session.get", {{"sessionId", id}})["result"]["id"], id);
  const auto command = request("command.invoke", {{"command", "delete_session"},
                                                 {"args", {{"sessionId", id}}}});
  EXPECT_EQ(command["error"]["code"], -32603) << command.dump();
  EXPECT_EQ(command["error"]["data"]["code"], "session-has-active-run");
  EXPECT_EQ(request("session.get", {{"sessionId", id}})["result"]["id"], id);
}

TEST_F(SessionMethods, MessagesComeInPages) {
  const std::string id =
      request("session.create", nlohmann::json::object())["result"]["id"];
  for (int i = 1; i <= 5; ++i) {
    exec(fmt::format(
        "INSERT INTO messages (id, session_id, role, content, created_at) "
        "VALUES ('m{}', '{}', 'user', 'text {}', {})",
        i, id, i, i * 10));
  }
  const auto every = request("session.messages", {{"sessionId", id}});
  ASSERT_EQ(every["result"].size(), 5u) << every.dump();
  EXPECT_EQ(every["result"][0]["content"], "text 1");

  const auto newest =
      request("session.messages", {{"sessionId", id}, {"limit", 2}});
  ASSERT_EQ(newest["result"].size(), 2u) << newest.dump();
  EXPECT_EQ(newest["result"][0]["id"], "m4");
  const auto older =
      request("session.messages",
              {{"sessionId", id},
               {"limit", 2},
               {"beforeCreatedAt", newest["result"][0]["createdAt"]},
               {"beforeId", "m4"}});
  ASSERT_EQ(older["result"].size(), 2u) << older.dump();
  EXPECT_EQ(older["result"][0]["id"], "m2");
  EXPECT_EQ(older["result"][1]["id"], "m3");

  // Half a cursor is no cursor: the newest page. A cursor without a limit
  // leaves the whole history.
  const std::vector<std::pair<nlohmann::json, std::vector<std::string>>> cases = {
      {{{"limit", 2}, {"beforeCreatedAt", 40}}, {"m4", "m5"}},
      {{{"limit", 2}, {"beforeId", "m4"}}, {"m4", "m5"}},
      {{{"beforeCreatedAt", 40}, {"beforeId", "m4"}}, {"m1", "m2", "m3", "m4", "m5"}},
  };
  for (const auto& [params, expected] : cases) {
    nlohmann::json args = params;
    args["sessionId"] = id;
    const auto page = request("session.messages", args);
    std::vector<std::string> ids;
    for (const auto& message : page["result"]) ids.push_back(message["id"]);
    EXPECT_EQ(ids, expected) << params.dump() << " " << page.dump();
  }
}

TEST_F(SessionMethods, SessionCommandsThroughCommandInvoke) {
  const std::string id =
      request("session.create", {{"title", "Listed"}})["result"]["id"];
  const auto listed =
      request("command.invoke", {{"command", "list_sessions"},
                                 {"args", nlohmann::json::object()}});
  ASSERT_TRUE(listed["result"].is_array()) << listed.dump();
  EXPECT_EQ(listed["result"][0]["id"], id);

  const auto later = request("command.invoke", {{"command", "compact_session"},
                                                {"args", {{"sessionId", id}}}});
  EXPECT_EQ(later["error"]["code"], -32603) << later.dump();
  EXPECT_EQ(later["error"]["data"]["code"], "NOT_AVAILABLE_IN_BUILD");

  const auto missing =
      request("command.invoke", {{"command", "update_session_meta"},
                                 {"args", nlohmann::json::object()}});
  EXPECT_EQ(missing["error"]["message"], "id required");
}

} // namespace session_methods_test_detail
} // namespace tolvane::e2e
