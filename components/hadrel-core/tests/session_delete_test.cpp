#include <hadrel_core/session_delete.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <hadrel_core/session_op_guard.hpp>
#include <hadrel_core/session_tool_output_state.hpp>

#include "session_edit_fixture.hpp"

namespace hadrel::core {
namespace session_delete_test {

namespace fs = std::filesystem;

std::vector<std::string>& id_hook_calls() {
  static std::vector<std::string> calls;
  return calls;
}
std::vector<std::string>& state_hook_calls() {
  static std::vector<std::string> calls;
  return calls;
}
void record_id_hook(std::string_view id) { id_hook_calls().emplace_back(id); }
void record_state_hook(const CoreState&, std::string_view id) { state_hook_calls().emplace_back(id); }

class SessionDeleteTest : public session_edit_fixture::SessionEditStore {
 protected:
  void SetUp() override {
    SessionEditStore::SetUp();
    register_session_delete_hook(record_id_hook);
    register_session_delete_state_hook(record_state_hook);
    id_hook_calls().clear();
    state_hook_calls().clear();
  }
  fs::path artifact(const std::string& name) { return state_.paths.artifacts_dir / name; }
  void add_artifact(const std::string& id, const std::string& session, const fs::path& path) {
    exec("INSERT INTO artifacts (id, session_id, kind, title, path, created_at) VALUES ('" + id + "', '" + session +
         "', 'file', 't', '" + path.string() + "', 1)");
  }
  void add_version(const std::string& id, const std::string& artifact_id, const std::string& session,
                   const fs::path& snapshot) {
    exec("INSERT INTO artifact_versions (id, artifact_id, session_id, revision, logical_path, snapshot_path, "
         "content_sha256, size_bytes, kind, title, created_at) VALUES ('" + id + "', '" + artifact_id + "', '" +
         session + "', 1, 'l', '" + snapshot.string() + "', 'h', 1, 'file', 't', 1)");
  }
};

TEST_F(SessionDeleteTest, RemovesRowsUnsharedArtifactsAndTheSessionDirectory) {
  add_session("s1");
  add_session("s2");
  add_message("s1", "m1", 1);
  add_message("s2", "m2", 1);
  const fs::path outside = dir_ / "user-document.txt";
  for (const auto& file : {artifact("only.txt"), artifact("shared.txt"), artifact("snap/v1"),
                           artifact("named-by-version.txt"), outside}) {
    write_file(file);
  }
  add_artifact("a1", "s1", artifact("only.txt"));
  add_version("v1", "a1", "s1", artifact("snap/v1"));
  add_artifact("a2", "s1", artifact("shared.txt"));
  add_artifact("a3", "s2", artifact("shared.txt"));
  add_artifact("a4", "s1", artifact("named-by-version.txt"));
  add_version("v2", "a3", "s2", artifact("named-by-version.txt"));
  add_artifact("a5", "s1", outside);
  write_file(session_file("s1", "notes.md"));
  write_file(session_file("s1", "tool-outputs/a.txt"));
  const auto bumps_before = session_invalidation_count("s1");

  ASSERT_TRUE(delete_session(state_, "s1"));

  EXPECT_EQ(count("SELECT COUNT(*) FROM sessions WHERE id = 's1'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE session_id = 's1'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM artifacts WHERE session_id = 's1'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM artifact_versions WHERE session_id = 's1'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE session_id = 's2'"), 1);
  EXPECT_FALSE(fs::exists(artifact("only.txt")));
  EXPECT_FALSE(fs::exists(artifact("snap/v1")));
  EXPECT_TRUE(fs::exists(artifact("shared.txt")));
  EXPECT_TRUE(fs::exists(artifact("named-by-version.txt")));
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_FALSE(fs::exists(session_dir(state_, "s1")));
  EXPECT_EQ(id_hook_calls(), std::vector<std::string>{"s1"});
  EXPECT_EQ(state_hook_calls(), std::vector<std::string>{"s1"});
  EXPECT_EQ(session_invalidation_count("s1"), bumps_before + 1);
  // Both guards were released.
  auto again = acquire_session_exclusive_guard(state_, "s1", "删除");
  ASSERT_TRUE(again);
  release_session_exclusive_guard(*again);
  EXPECT_TRUE(acquire_session_op_guard(state_.paths.memory_dir, "s1"));
}

TEST_F(SessionDeleteTest, UnknownSessionSucceedsWithoutHooks) {
  ASSERT_TRUE(delete_session(state_, "nobody"));
  EXPECT_TRUE(id_hook_calls().empty());
  EXPECT_TRUE(state_hook_calls().empty());
}

TEST_F(SessionDeleteTest, InvalidIdIsRefusedBeforeAnything) {
  for (const std::string id : {"", "..", "a/b", "C:x", "x."}) {
    auto deleted = delete_session(state_, id);
    ASSERT_FALSE(deleted) << id;
    EXPECT_NE(deleted.error().find("invalid-session-id"), std::string::npos) << deleted.error();
  }
}

TEST_F(SessionDeleteTest, LinkedSessionDirectoryIsLeftAloneAndDeletionSucceeds) {
  add_session("s1");
  const fs::path elsewhere = dir_ / "elsewhere";
  write_file(elsewhere / "keep.txt");
  fs::create_directory_symlink(elsewhere, session_dir(state_, "s1"));

  ::testing::internal::CaptureStderr();
  const auto deleted = delete_session(state_, "s1");
  const std::string err = ::testing::internal::GetCapturedStderr();

  ASSERT_TRUE(deleted);
  EXPECT_NE(err.find("[delete_session] 删除记忆目录失败（忽略）: linked session root\n"), std::string::npos) << err;
  EXPECT_TRUE(fs::exists(elsewhere / "keep.txt"));
  EXPECT_TRUE(fs::is_symlink(session_dir(state_, "s1")));
  EXPECT_EQ(count("SELECT COUNT(*) FROM sessions WHERE id = 's1'"), 0);
}

TEST_F(SessionDeleteTest, BusyOrCompactingSessionKeepsEverything) {
  struct Case {
    const char* name;
    void (*hold)(SessionDeleteTest&, std::optional<SessionGuardKey>&, std::optional<SessionOpGuard>&);
    std::string expected;
  };
  const Case cases[] = {
      {"run holds the session",
       [](SessionDeleteTest& t, std::optional<SessionGuardKey>& shared, std::optional<SessionOpGuard>&) {
         auto key = acquire_session_guard(t.state_, "s1");
         ASSERT_TRUE(key);
         shared = *key;
       },
       "会话仍有进行中的任务，无法删除（session-has-active-run）"},
      {"active run in the store",
       [](SessionDeleteTest& t, std::optional<SessionGuardKey>&, std::optional<SessionOpGuard>&) {
         t.add_active_run("s1");
       },
       "会话仍有进行中的任务，无法删除（session-has-active-run）"},
      {"compaction running",
       [](SessionDeleteTest& t, std::optional<SessionGuardKey>&, std::optional<SessionOpGuard>& op) {
         auto held = acquire_session_op_guard(t.state_.paths.memory_dir, "s1");
         ASSERT_TRUE(held);
         op.emplace(std::move(*held));
       },
       "会话正在压缩，无法同时删除，请完成后重试"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM agent_runs");
    exec("DELETE FROM sessions");
    add_session("s1");
    add_message("s1", "m1", 1);
    write_file(artifact("only.txt"));
    add_artifact("a1", "s1", artifact("only.txt"));
    write_file(session_file("s1", "notes.md"));
    std::optional<SessionGuardKey> shared;
    std::optional<SessionOpGuard> op;
    c.hold(*this, shared, op);

    auto deleted = delete_session(state_, "s1");
    ASSERT_FALSE(deleted);
    EXPECT_EQ(deleted.error(), c.expected);
    EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE session_id = 's1'"), 1);
    EXPECT_TRUE(fs::exists(artifact("only.txt")));
    EXPECT_TRUE(fs::exists(session_file("s1", "notes.md")));
    EXPECT_TRUE(id_hook_calls().empty());
    if (shared) release_session_guard(*shared);
  }
  // A refused deletion leaves no guard of its own behind.
  exec("DELETE FROM agent_runs");
  ASSERT_TRUE(delete_session(state_, "s1"));
}

TEST_F(SessionDeleteTest, FailedTransactionRollsBackAndKeepsFiles) {
  add_session("s1");
  add_message("s1", "m1", 1);
  write_file(artifact("only.txt"));
  add_artifact("a1", "s1", artifact("only.txt"));
  write_file(session_file("s1", "notes.md"));
  exec("CREATE TRIGGER refuse_session_delete BEFORE DELETE ON sessions BEGIN SELECT RAISE(ABORT, 'refused'); END");

  auto deleted = delete_session(state_, "s1");
  ASSERT_FALSE(deleted);
  EXPECT_NE(deleted.error().find("refused"), std::string::npos) << deleted.error();
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE session_id = 's1'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM artifacts WHERE session_id = 's1'"), 1);
  EXPECT_TRUE(fs::exists(artifact("only.txt")));
  EXPECT_TRUE(fs::exists(session_file("s1", "notes.md")));
  EXPECT_EQ(id_hook_calls(), std::vector<std::string>{"s1"});  // hooks ran before the failure

  exec("DROP TRIGGER refuse_session_delete");
  ASSERT_TRUE(delete_session(state_, "s1"));  // the connection is usable and no guard stayed behind
}

TEST_F(SessionDeleteTest, RemovingTheSessionDirectory) {
  EXPECT_TRUE(remove_session_directory(state_.paths.memory_dir, "missing"));
  auto invalid = remove_session_directory(state_.paths.memory_dir, "../x");
  ASSERT_FALSE(invalid);
  EXPECT_NE(invalid.error().text().find("invalid-session-id"), std::string::npos);
  write_file(state_.paths.memory_dir / "sessions" / "plain");
  auto not_dir = remove_session_directory(state_.paths.memory_dir, "plain");
  ASSERT_FALSE(not_dir);
  EXPECT_EQ(not_dir.error().text(), "linked session root");
  EXPECT_TRUE(fs::exists(state_.paths.memory_dir / "sessions" / "plain"));
}

}  // namespace session_delete_test
}  // namespace hadrel::core
