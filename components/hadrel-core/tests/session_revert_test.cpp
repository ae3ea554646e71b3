#include <hadrel_core/session_revert.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <hadrel_core/session_context_port.hpp>
#include <hadrel_core/session_op_guard.hpp>
#include <hadrel_core/session_tool_output_state.hpp>

#include "session_edit_fixture.hpp"

namespace hadrel::core {
namespace session_revert_test {

namespace fs = std::filesystem;

class SessionRevertTest : public session_edit_fixture::SessionEditStore {
 protected:
  // s1: m1 (t=10), m2 (t=20), m3 (t=30); goal, cursors on m3, a to-do list,
  // a task before and one after m2, and every derived file.
  void seed_session(const std::string& id, const std::string& prefix) {
    add_session(id);
    for (int i = 1; i <= 3; ++i) add_message(id, prefix + std::to_string(i), i * 10);
    exec("UPDATE sessions SET goal = 'g', kb_ingest_cursor = '" + prefix + "3', checkpoint_cursor = '" + prefix +
         "3' WHERE id = '" + id + "'");
    exec("INSERT INTO session_todos (session_id, todos_json, updated_at) VALUES ('" + id +
         "', '[{\"id\":\"1\",\"content\":\"c\",\"status\":\"pending\"}]', 1)");
    exec("INSERT INTO agent_tasks (session_id, id, summary, created_at, last_event_at) VALUES ('" + id +
         "', 'T1', 's', 15, 15)");
    exec("INSERT INTO agent_tasks (session_id, id, summary, created_at, last_event_at) VALUES ('" + id +
         "', 'T2', 's', 25, 25)");
    for (const auto* name : {"compact-view.json", "compact-note.md", "checkpoint.md", "notes.md",
                             "last-run-handoff.json", "user-context.jsonl", "user-context.jsonl.tmp",
                             "checkpoint-12.md", "checkpoint-.md", "tool-outputs/keep.txt"}) {
      write_file(session_file(id, name));
    }
  }
  std::string column(const std::string& id, const std::string& name) {
    auto row = conn().query_row("SELECT COALESCE(" + name + ", '<null>') FROM sessions WHERE id = '" + id + "'");
    return row && *row ? (*row)->get_string(0).value_or("?") : "?";
  }
  bool has(const std::string& id, const std::string& name) { return fs::exists(session_file(id, name)); }
};

TEST_F(SessionRevertTest, RevertDropsLaterMessagesAndResetsDerivedState) {
  seed_session("s1", "m");
  const auto bumps_before = session_invalidation_count("s1");

  auto removed = revert_session(state_, "s1", "m2");
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ(*removed, 1u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE session_id = 's1'"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE id = 'm3'"), 0);
  EXPECT_EQ(column("s1", "goal"), "<null>");
  EXPECT_EQ(column("s1", "kb_ingest_cursor"), "<null>");
  EXPECT_EQ(column("s1", "checkpoint_cursor"), "<null>");
  EXPECT_EQ(count("SELECT COUNT(*) FROM agent_tasks WHERE session_id = 's1'"), 1);
  auto todos = conn().query_row("SELECT todos_json FROM session_todos WHERE session_id = 's1'");
  ASSERT_TRUE(todos && *todos);
  EXPECT_EQ((*todos)->get_string(0).value_or("?"), "[]");
  for (const auto* gone : {"compact-view.json", "compact-note.md", "last-run-handoff.json", "user-context.jsonl",
                           "user-context.jsonl.tmp", "checkpoint-12.md", "checkpoint-.md"}) {
    EXPECT_FALSE(has("s1", gone)) << gone;
  }
  for (const auto* kept : {"checkpoint.md", "notes.md", "tool-outputs/keep.txt"}) EXPECT_TRUE(has("s1", kept)) << kept;
  EXPECT_EQ(session_invalidation_count("s1"), bumps_before + 1);
  auto again = acquire_session_exclusive_guard(state_, "s1", "回退");  // guards released
  ASSERT_TRUE(again);
  release_session_exclusive_guard(*again);
}

TEST_F(SessionRevertTest, RevertToTheLastMessageRemovesNothingButStillResets) {
  seed_session("s1", "m");
  exec("UPDATE sessions SET kb_ingest_cursor = 'm1' WHERE id = 's1'");
  auto removed = revert_session(state_, "s1", "m3");
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ(*removed, 0u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE session_id = 's1'"), 3);
  EXPECT_EQ(column("s1", "goal"), "<null>");
  EXPECT_EQ(column("s1", "kb_ingest_cursor"), "<null>");  // cleared even though m1 is kept
  EXPECT_EQ(column("s1", "checkpoint_cursor"), "m3");
  EXPECT_FALSE(has("s1", "compact-view.json"));
  EXPECT_FALSE(has("s1", "checkpoint-12.md"));
  EXPECT_TRUE(has("s1", "checkpoint.md"));
}

TEST_F(SessionRevertTest, RevertRefusals) {
  seed_session("s1", "m");
  seed_session("s2", "n");
  struct Case {
    const char* name;
    std::string session;
    std::string message;
    std::string expected;
  };
  const Case cases[] = {
      {"message of another session", "s1", "n1", "消息 n1 不存在"},
      {"unknown message", "s1", "zz", "消息 zz 不存在"},
      {"unknown session", "s9", "m1", "消息 m1 不存在"},
  };
  for (const auto& c : cases) {
    auto removed = revert_session(state_, c.session, c.message);
    ASSERT_FALSE(removed) << c.name;
    EXPECT_EQ(removed.error(), c.expected) << c.name;
  }
  add_active_run("s2");
  auto busy = revert_session(state_, "s2", "n1");
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error(), "会话仍有进行中的任务，无法回退（session-has-active-run）");
  const auto compacting = acquire_session_op_guard(state_.paths.memory_dir, "s1");
  ASSERT_TRUE(compacting);
  auto blocked = revert_session(state_, "s1", "m1");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), "会话正在压缩，无法同时回退，请完成后重试");
  // Nothing changed in either session.
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 6);
  EXPECT_EQ(column("s1", "goal"), "g");
  EXPECT_TRUE(has("s1", "compact-view.json"));
  EXPECT_TRUE(has("s2", "compact-view.json"));
}

TEST_F(SessionRevertTest, RevertReportsAContextJournalItCannotReset) {
  seed_session("s1", "m");
  write_file(session_file("s1", std::string(kContextJournalFileName)));
  auto removed = revert_session(state_, "s1", "m1");
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error(), "会话消息已回退，但上下文 journal 重置失败: the context journal is not available in this build");
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE session_id = 's1'"), 1);  // rows stay reverted
  EXPECT_TRUE(has("s1", std::string(kContextJournalFileName)));
}

TEST_F(SessionRevertTest, RevertThroughALinkedSessionDirectoryTouchesNoFile) {
  add_session("s1");
  add_message("s1", "m1", 1);
  add_message("s1", "m2", 2);
  const fs::path elsewhere = dir_ / "elsewhere";
  write_file(elsewhere / "compact-view.json");
  fs::create_directory_symlink(elsewhere, session_dir(state_, "s1"));
  auto removed = revert_session(state_, "s1", "m1");
  ASSERT_FALSE(removed);
  EXPECT_NE(removed.error().find("会话消息已回退，但清除 "), std::string::npos) << removed.error();
  EXPECT_NE(removed.error().find("linked session root"), std::string::npos) << removed.error();
  EXPECT_TRUE(fs::exists(elsewhere / "compact-view.json"));
}

TEST_F(SessionRevertTest, DeletingMessagesAcrossSessions) {
  seed_session("s1", "m");
  seed_session("s2", "n");
  write_file(session_file("s1", "context-snapshots.jsonl"));

  ASSERT_TRUE(delete_session_messages(state_, {"n3", "m3", "zz", "m1"}));

  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE session_id = 's1'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE session_id = 's2'"), 2);
  for (const auto* session : {"s1", "s2"}) {
    EXPECT_EQ(column(session, "kb_ingest_cursor"), "<null>") << session;
    EXPECT_EQ(column(session, "goal"), "g") << session;  // only revert clears the goal
    for (const auto* gone : {"compact-view.json", "compact-note.md", "checkpoint.md", "notes.md",
                             "last-run-handoff.json", "user-context.jsonl", "user-context.jsonl.tmp",
                             "context-snapshots.jsonl", "checkpoint-12.md", "checkpoint-.md"}) {
      EXPECT_FALSE(has(session, gone)) << session << " " << gone;
    }
    EXPECT_TRUE(has(session, "tool-outputs/keep.txt"));
  }
}

TEST_F(SessionRevertTest, DeletingMessagesWhenOneSessionIsBusyChangesNothing) {
  seed_session("s1", "m");
  seed_session("s2", "n");
  auto run = acquire_session_guard(state_, "s2");
  ASSERT_TRUE(run);
  auto refused = delete_session_messages(state_, {"m1", "n1"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "会话仍有进行中的任务，无法删除消息（session-has-active-run）");
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 6);
  EXPECT_TRUE(has("s1", "notes.md"));
  release_session_guard(*run);
  // The first session's guards were released with the refusal.
  auto compacting = acquire_session_op_guard(state_.paths.memory_dir, "s2");
  ASSERT_TRUE(compacting);
  auto blocked = delete_session_messages(state_, {"m1", "n1"});
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), "会话正在压缩，无法同时删除消息，请完成后重试");
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 6);
}

TEST_F(SessionRevertTest, DeletingOnlyUnknownMessagesSucceeds) {
  seed_session("s1", "m");
  ASSERT_TRUE(delete_session_messages(state_, {"x", "y"}));
  ASSERT_TRUE(delete_session_messages(state_, {}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 3);
  EXPECT_TRUE(has("s1", "notes.md"));
}

TEST(SessionContextPortTest, WithoutTheContextLayerOnlyEmptySessionsSucceed) {
  const fs::path memory = fs::temp_directory_path() / ("ctx-port-" + util::generate_nanoid(util::kNanoidAlphabet, 8));
  fs::create_directories(memory / "sessions" / "a");
  EXPECT_TRUE(context_journal_replay(memory, "a", "b", {}));
  EXPECT_TRUE(restore_managed_memory(memory, "a"));
  session_edit_fixture::SessionEditStore::write_file(memory / "sessions" / "a" / kContextJournalFileName);
  session_edit_fixture::SessionEditStore::write_file(memory / "sessions" / "a" / kContextRestoreFileName);
  EXPECT_EQ(context_journal_replay(memory, "a", "b", {}).error(), "the context journal is not available in this build");
  EXPECT_EQ(context_journal_replay(memory, "b", "a", {}).error(), "the context journal is not available in this build");
  EXPECT_EQ(restore_managed_memory(memory, "a").error(), "managed memory restore is not available in this build");
  fs::remove_all(memory);
}

TEST(SessionToolOutputStateTest, OneLockPerSessionAndACountingInvalidation) {
  EXPECT_EQ(session_tool_output_lock("tos-a"), session_tool_output_lock("tos-a"));
  EXPECT_NE(session_tool_output_lock("tos-a"), session_tool_output_lock("tos-b"));
  EXPECT_EQ(session_invalidation_count("tos-a"), 0u);
  bump_session_invalidation_counter("tos-a");
  bump_session_invalidation_counter("tos-a");
  EXPECT_EQ(session_invalidation_count("tos-a"), 2u);
}

}  // namespace session_revert_test
}  // namespace hadrel::core
