#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include <hadrel_core/session_branch.hpp>
#include <hadrel_core/session_fork.hpp>
#include <hadrel_core/session_op_guard.hpp>
#include <hadrel_repos/message_branches.hpp>
#include <hadrel_repos/messages_repo.hpp>
#include <hadrel_repos/session_side_records.hpp>
#include <hadrel_repos/sessions.hpp>

#include "core_test_store.hpp"

namespace hadrel::core {
namespace session_tree_test {

class SessionTreeTest : public core_test_store::CoreStateStore {
 protected:
  void exec(const std::string& sql) { ASSERT_TRUE(conn().execute(sql)) << sql; }
  std::string column(const std::string& sql) {
    auto row = conn().query_row(sql);
    EXPECT_TRUE(row && *row) << sql;
    if (!row || !*row) return {};
    const db::DbValue& value = (**row).values().at(0);
    return value.is_null()                            ? "<null>"
           : value.kind() == db::DbValueKind::Integer ? std::to_string(value.as_integer())
                                                      : value.as_text();
  }
  std::string new_session(const std::string& title = "T") {
    auto created = repos::create_session(conn(), title, std::nullopt, "pending", "work");
    EXPECT_TRUE(created);
    return created ? created->id : std::string();
  }
  // Appended under the current leaf, as a run would.
  std::string append(const std::string& session, std::int64_t at, const std::string& content,
                     const std::string& role = "user") {
    repos::MessageRecord message;
    message.session_id = session;
    message.role = role;
    message.content = content;
    message.created_at = at;
    auto stored = repos::append_session_message(conn(), std::move(message));
    EXPECT_TRUE(stored);
    return stored ? stored->id : std::string();
  }
  std::vector<repos::MessageRecord> messages(const std::string& session) {
    return repos::list_session_messages(conn(), session).value();
  }
  std::string count(const std::string& table, const std::string& session) {
    return column(fmt::format("SELECT COUNT(*) FROM {} WHERE session_id = '{}'", table, session));
  }
};

// --- branch state -----------------------------------------------------------

TEST_F(SessionTreeTest, BranchOfSessionWithoutLeafIsEmpty) {
  const auto session = new_session();
  auto branch = get_session_branch(state_, session);
  ASSERT_TRUE(branch) << branch.error();
  EXPECT_EQ(*branch, SessionBranchState{});
}

TEST_F(SessionTreeTest, MovingTheLeafAndAppendingForksTheTree) {
  const auto session = new_session();
  const auto a = append(session, 1, "a");
  const auto b = append(session, 2, "b");
  const auto c = append(session, 3, "c");
  auto linear = get_session_branch(state_, session).value();
  EXPECT_EQ(linear.leaf_message_id, c);
  EXPECT_EQ(linear.active_path_ids, (std::vector<std::string>{a, b, c}));
  EXPECT_FALSE(linear.has_fork);

  ASSERT_TRUE(set_session_leaf(state_, session, a));
  const auto d = append(session, 4, "d");
  auto forked = get_session_branch(state_, session).value();
  EXPECT_EQ(forked.leaf_message_id, d);
  EXPECT_EQ(forked.active_path_ids, (std::vector<std::string>{a, d}));
  EXPECT_TRUE(forked.has_fork);
}

TEST_F(SessionTreeTest, ForkCountIgnoresLinksOfDeletedMessagesButCountsTwoRoots) {
  const auto session = new_session();
  append(session, 1, "a");
  exec(fmt::format("INSERT INTO messages (id, session_id, role, content, created_at) VALUES ('r2', '{}', 'user', "
                   "'x', 2)",
                   session));
  exec(fmt::format("INSERT INTO message_parents (message_id, session_id, parent_id) VALUES ('r2', '{}', NULL)", session));
  EXPECT_TRUE(get_session_branch(state_, session).value().has_fork);

  exec("DELETE FROM messages WHERE id = 'r2'");
  EXPECT_FALSE(get_session_branch(state_, session).value().has_fork);
}

TEST_F(SessionTreeTest, LoopingParentChainEndsAtTheRepeatedId) {
  const auto session = new_session();
  const auto a = append(session, 1, "a");
  const auto b = append(session, 2, "b");
  exec(fmt::format("UPDATE message_parents SET parent_id = '{}' WHERE message_id = '{}'", b, a));
  auto branch = get_session_branch(state_, session);
  ASSERT_TRUE(branch) << branch.error();
  EXPECT_EQ(branch->active_path_ids.size(), 2u);
}

TEST_F(SessionTreeTest, SetLeafRefusesUnknownOrForeignMessageAndKeepsTheLeaf) {
  const auto session = new_session();
  const auto other = new_session();
  append(session, 1, "a");
  const auto leaf = append(session, 2, "b");
  const auto foreign = append(other, 3, "x");
  struct Case {
    std::string message_id;
    std::string_view error;
  };
  for (const Case& c : {Case{"nope", kMessageMissingText}, Case{foreign, kMessageOfOtherSessionText}}) {
    auto refused = set_session_leaf(state_, session, c.message_id);
    ASSERT_FALSE(refused) << c.message_id;
    EXPECT_EQ(refused.error(), c.error);
    EXPECT_EQ(repos::get_branch_leaf(conn(), session).value(), leaf);
  }
}

// --- fork -------------------------------------------------------------------

TEST_F(SessionTreeTest, BoundaryWordsAndRefusalText) {
  struct Case {
    std::optional<std::string_view> given;
    std::optional<ForkBoundary> parsed;
  };
  const Case cases[] = {
      {std::nullopt, ForkBoundary::inclusive},  {"", ForkBoundary::inclusive},
      {" Inclusive ", ForkBoundary::inclusive}, {"EXCLUSIVE", ForkBoundary::exclusive},
      {"sideways", std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = parse_fork_boundary(c.given);
    if (c.parsed) {
      ASSERT_TRUE(parsed) << *c.given;
      EXPECT_EQ(*parsed, *c.parsed);
    } else {
      EXPECT_FALSE(parsed);
    }
  }
  EXPECT_EQ(parse_fork_boundary(" a\"b\\ ").error(),
            "invalid fork boundary: expected inclusive|exclusive, got Some(\" a\\\"b\\\\ \")");
}

TEST_F(SessionTreeTest, MessageIdMapPairsOnlyMatchingPositions) {
  const auto make = [](std::string id, std::int64_t at, std::string role, std::string content) {
    repos::MessageRecord m;
    m.id = std::move(id);
    m.created_at = at;
    m.role = std::move(role);
    m.content = std::move(content);
    return m;
  };
  const std::vector source{make("s2", 1, "user", "x"), make("s1", 2, "assistant", "y"), make("s3", 3, "user", "z")};
  const std::vector forked{make("n1", 1, "user", "x"), make("n2", 2, "assistant", "changed")};
  EXPECT_EQ(fork_message_id_map(source, forked), (ForkMessageIdMap{{"s2", "n1"}}));
}

class SessionForkTest : public SessionTreeTest {
 protected:
  void SetUp() override {
    SessionTreeTest::SetUp();
    source_ = new_session("Plan");
    ids_ = {append(source_, 100, "q1"), append(source_, 200, "a1", "assistant"), append(source_, 300, "q2")};
    exec(fmt::format("UPDATE sessions SET goal = 'ship it', work_dir = '/w', interaction_mode = 'conversation' "
                     "WHERE id = '{}'",
                     source_));
    exec(fmt::format("INSERT INTO session_execution_targets VALUES ('{}', 'target-1', 5)", source_));
    exec(fmt::format("INSERT INTO conversation_memory VALUES ('{}', 'summary', '{}', 5)", source_, ids_[0]));
    exec(fmt::format("INSERT INTO session_todos VALUES ('{}', '[{{\"id\":\"t1\",\"text\":\"do\",\"status\":\"open\"}}]', 5)",
                     source_));
    exec(fmt::format("INSERT INTO session_context_usage VALUES ('{}', 'run-x', '{{\"used\":1}}', 5)", source_));
    exec(fmt::format("INSERT INTO session_artifacts VALUES ('{}', '/w/out.md', NULL, 150)", source_));
    exec(fmt::format("INSERT INTO agent_tasks (session_id, id, summary, created_at, last_event_at) VALUES ('{}', "
                     "'task-1', 's', 1, 1)",
                     source_));
    exec(fmt::format("INSERT INTO artifacts (id, session_id, kind, title, path, created_at) VALUES ('art-early', "
                     "'{0}', 'file', 'early', '/w/early.md', 150), ('art-late', '{0}', 'file', 'late', '/w/late.md', "
                     "250)",
                     source_));
  }
  int session_count() { return std::stoi(column("SELECT COUNT(*) FROM sessions")); }

  std::string source_;
  std::vector<std::string> ids_;
};

TEST_F(SessionForkTest, WholeForkCopiesHistoryAndSessionState) {
  auto forked = fork_session(state_, source_, std::nullopt, std::nullopt);
  ASSERT_TRUE(forked) << forked.error();
  EXPECT_EQ(forked->title, "Plan (分支)");
  EXPECT_EQ(forked->interaction_mode, "conversation");
  EXPECT_EQ(forked->work_dir, "/w");
  const std::string id = forked->id;
  EXPECT_EQ(column("SELECT goal FROM sessions WHERE id = '" + id + "'"), "ship it");
  EXPECT_EQ(column("SELECT auto_title_status FROM sessions WHERE id = '" + id + "'"), "completed");
  EXPECT_EQ(column("SELECT target_id FROM session_execution_targets WHERE session_id = '" + id + "'"), "target-1");
  EXPECT_EQ(column("SELECT summary FROM conversation_memory WHERE session_id = '" + id + "'"), "summary");
  EXPECT_EQ(column("SELECT run_id FROM session_context_usage WHERE session_id = '" + id + "'"), "");
  EXPECT_EQ(repos::get_session_todos(conn(), id).value().size(), 1u);
  EXPECT_EQ(count("agent_tasks", id), "1");
  EXPECT_EQ(count("session_artifacts", id), "1");
  EXPECT_EQ(count("artifacts", id), "2");

  const auto copies = messages(id);
  const auto originals = messages(source_);
  ASSERT_EQ(copies.size(), 3u);
  for (std::size_t i = 0; i < copies.size(); ++i) {
    EXPECT_NE(copies[i].id, originals[i].id);
    EXPECT_EQ(copies[i].content, originals[i].content);
    EXPECT_EQ(copies[i].created_at, originals[i].created_at);
  }
  EXPECT_EQ(repos::get_branch_leaf(conn(), id).value(), copies.back().id);
  EXPECT_EQ(repos::get_branch_leaf(conn(), source_).value(), ids_.back());
}

TEST_F(SessionForkTest, ForkAtAMessageHonoursTheBoundary) {
  struct Case {
    std::size_t at;
    std::optional<std::string_view> boundary;
    std::size_t copied;
    std::string artifacts;
  };
  const Case cases[] = {
      {1, std::nullopt, 2, "1"},
      {1, "Exclusive", 1, "0"},
      {2, "inclusive", 3, "2"},
  };
  for (const auto& c : cases) {
    auto forked = fork_session(state_, source_, ids_[c.at], c.boundary);
    ASSERT_TRUE(forked) << forked.error();
    EXPECT_EQ(messages(forked->id).size(), c.copied) << c.at;
    EXPECT_EQ(count("artifacts", forked->id), c.artifacts) << c.at;
  }
}

TEST_F(SessionForkTest, ExclusiveForkAtFirstMessageKeepsSessionStateWithoutHistory) {
  auto forked = fork_session(state_, source_, ids_[0], "exclusive");
  ASSERT_TRUE(forked) << forked.error();
  const std::string id = forked->id;
  EXPECT_TRUE(messages(id).empty());
  EXPECT_EQ(count("artifacts", id), "0");
  EXPECT_EQ(count("session_artifacts", id), "0");
  EXPECT_EQ(count("session_context_usage", id), "0");
  EXPECT_EQ(forked->work_dir, "/w");
  EXPECT_EQ(column("SELECT goal FROM sessions WHERE id = '" + id + "'"), "ship it");
  EXPECT_EQ(count("conversation_memory", id), "1");
  EXPECT_EQ(count("session_todos", id), "1");
  EXPECT_EQ(count("agent_tasks", id), "1");
  EXPECT_FALSE(get_session_branch(state_, id).value().leaf_message_id);
}

TEST_F(SessionForkTest, RefusalsLeaveNoSessionBehind) {
  const int before = session_count();
  struct Case {
    std::string session;
    std::optional<std::string_view> message;
    std::optional<std::string_view> boundary;
    std::string error;
  };
  const Case cases[] = {
      {"missing", std::nullopt, std::nullopt, "会话 missing 不存在"},
      {source_, "m-x", std::nullopt, "消息 m-x 不存在"},
      {source_, std::nullopt, "Sideways", "invalid fork boundary: expected inclusive|exclusive, got Some(\"Sideways\")"},
  };
  for (const auto& c : cases) {
    auto refused = fork_session(state_, c.session, c.message, c.boundary);
    ASSERT_FALSE(refused) << c.error;
    EXPECT_EQ(refused.error(), c.error);
  }

  auto compacting = acquire_session_op_guard(state_.paths.memory_dir, source_);
  ASSERT_TRUE(compacting);
  auto refused = fork_session(state_, source_, std::nullopt, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "会话正在压缩，无法同时分叉，请完成后重试");
  EXPECT_EQ(session_count(), before);
}

TEST_F(SessionForkTest, FailureInsideTheCopyRollsEverythingBack) {
  const int before = session_count();
  const std::string messages_before = column("SELECT COUNT(*) FROM messages");
  exec("CREATE TRIGGER refuse_task_copy BEFORE INSERT ON agent_tasks BEGIN SELECT RAISE(ABORT, 'task copy refused'); "
       "END");
  auto refused = fork_session(state_, source_, std::nullopt, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("task copy refused"), std::string::npos) << refused.error();
  EXPECT_EQ(session_count(), before);
  EXPECT_EQ(column("SELECT COUNT(*) FROM messages"), messages_before);
  // The compaction mark is released on the failure path.
  EXPECT_TRUE(acquire_session_op_guard(state_.paths.memory_dir, source_));
}

TEST_F(SessionForkTest, ContextJournalThatCannotBeReplayedIsReportedAfterTheBranchExists) {
  const auto session_dir = state_.paths.memory_dir / "sessions" / source_;
  std::filesystem::create_directories(session_dir);
  std::ofstream(session_dir / "context-snapshots.jsonl") << "{}\n";
  const int before = session_count();
  auto refused = fork_session(state_, source_, std::nullopt, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(session_count(), before + 1);
  const std::string new_id = column("SELECT id FROM sessions WHERE title = 'Plan (分支)'");
  EXPECT_EQ(refused.error().rfind(fmt::format("分支 {} 已创建，但上下文 journal 恢复失败: ", new_id), 0), 0u)
      << refused.error();
  EXPECT_EQ(messages(new_id).size(), 3u);
}

}  // namespace session_tree_test
}  // namespace hadrel::core
