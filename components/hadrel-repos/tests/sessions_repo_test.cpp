#include <hadrel_repos/sessions_repo.hpp>

#include <hadrel_repos/artifacts_repo.hpp>
#include <hadrel_repos/sessions.hpp>

#include <fstream>

#include "repos_test_store.hpp"

namespace hadrel::repos {
namespace sessions_repo_test {

namespace fs = std::filesystem;

class SessionsRepo : public repos_test_store::MigratedStore {
 protected:
  std::string make_session(std::string_view title, std::int64_t updated_at, std::string_view status = "pending") {
    auto created = create_session(conn(), title, std::nullopt, status, "work");
    EXPECT_TRUE(created);
    EXPECT_TRUE(conn().execute_with("UPDATE sessions SET updated_at = ? WHERE id = ?", updated_at, created->id));
    return created->id;
  }
  void add_message(const std::string& id, const std::string& session, std::string_view role,
                   std::string_view content) {
    ASSERT_TRUE(conn().execute_with(
        "INSERT INTO messages (id, session_id, role, content, created_at) VALUES (?, ?, ?, ?, 1)", id, session, role,
        content));
  }
  SessionRecord read(const std::string& id) {
    auto record = get_session(conn(), id);
    EXPECT_TRUE(record && *record);
    return **record;
  }
  std::optional<std::string> text_column(const std::string& column, const std::string& id) {
    auto row = conn().query_row("SELECT " + column + " FROM sessions WHERE id = ?", {db::DbValue::text(id)});
    EXPECT_TRUE(row && *row);
    return (*row)->get_opt_string(0).value_or(std::nullopt);
  }
};

TEST_F(SessionsRepo, ListIsMostRecentFirst) {
  const auto a = make_session("a", 10);
  const auto b = make_session("b", 30);
  const auto c = make_session("c", 20);
  auto listed = list_sessions(conn());
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ((*listed)[0].id, b);
  EXPECT_EQ((*listed)[1].id, c);
  EXPECT_EQ((*listed)[2].id, a);
}

TEST_F(SessionsRepo, SearchMatchesTitlesAndMessagesOnce) {
  const auto titled = make_session("Quarterly Report", 30);
  const auto messaged = make_session("Other", 20);
  const auto both = make_session("report ideas", 10);
  make_session("unrelated", 40);
  add_message("m1", messaged, "user", "please write the REPORT now");
  add_message("m2", messaged, "assistant", "here is the report");
  add_message("m3", messaged, "tool", "report from a tool");
  add_message("m4", both, "user", "a report");

  auto found = search_sessions(conn(), "report");
  ASSERT_TRUE(found) << found.error().text();
  ASSERT_EQ(found->size(), 3u);
  EXPECT_EQ((*found)[0].id, titled);
  EXPECT_EQ((*found)[0].match_kind, "title");
  EXPECT_FALSE((*found)[0].match_message_id);
  EXPECT_FALSE((*found)[0].match_snippet);

  EXPECT_EQ((*found)[1].id, messaged);
  EXPECT_EQ((*found)[1].match_kind, "message");
  ASSERT_TRUE((*found)[1].match_message_id);
  EXPECT_TRUE(*(*found)[1].match_message_id == "m1" || *(*found)[1].match_message_id == "m2");
  ASSERT_TRUE((*found)[1].match_snippet);

  EXPECT_EQ((*found)[2].id, both);
  EXPECT_EQ((*found)[2].match_kind, "title");
  EXPECT_EQ((*found)[2].match_message_id, "m4");

  auto none = search_sessions(conn(), "");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(SessionsRepo, SearchTreatsWildcardsLiterally) {
  const auto percent = make_session("growth 50% up", 50);
  const auto underscore = make_session("file_name", 40);
  const auto plain = make_session("filexname 50 up", 30);
  const auto backslash = make_session("dir\\", 20);
  struct Case {
    std::string query;
    std::vector<std::string> ids;
  };
  const std::vector<Case> cases = {
      {"50%", {percent}},
      {"%", {percent}},
      {"e_n", {underscore}},
      {"_", {underscore}},
      {"\\", {backslash}},
      {"dir\\", {backslash}},
      {"50", {percent, plain}},
  };
  for (const auto& c : cases) {
    auto found = search_sessions(conn(), c.query);
    ASSERT_TRUE(found) << c.query << ": " << found.error().text();
    std::vector<std::string> ids;
    for (const auto& r : *found) ids.push_back(r.id);
    EXPECT_EQ(ids, c.ids) << c.query;
  }
}

TEST_F(SessionsRepo, SearchSnippetComesFromTheMessageWithoutChannelHeader) {
  const auto id = make_session("t", 1);
  add_message("m1", id, "user", "intro text then the needle appears");
  auto found = search_sessions(conn(), "needle");
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ(found->front().match_snippet, "intro text then the needle appears");
}

TEST(MatchSnippet, WindowAroundTheMatch) {
  struct Case {
    std::string content;
    std::string query;
    std::string expected;
  };
  const std::string hundred(100, 'a');
  const std::string tail(50, 'z');
  const std::vector<Case> cases = {
      {"0123456789needle rest", "needle", "0123456789needle rest"},
      {hundred + "NEEDLE" + tail, "needle", "…" + std::string(24, 'a') + "NEEDLE" + std::string(36, 'z') + "…"},
      {"ab\n\n\tneedle\r\n  cd", "needle", "ab needle cd"},
      {std::string(70, 'x'), "absent", std::string(60, 'x')},
      {"", "q", ""},
      {"日本語のテキストでÄpfel", "äPFEL", "日本語のテキストでÄpfel"},
  };
  for (const auto& c : cases) EXPECT_EQ(build_match_snippet(c.content, c.query), c.expected) << c.content;
}

TEST_F(SessionsRepo, UpdateFieldsChangesOnlyWhatIsGiven) {
  const auto id = make_session("t", 5);
  ASSERT_TRUE(conn().execute_with("UPDATE sessions SET group_name = 'g', group_color = 'red' WHERE id = ?", id));

  ASSERT_TRUE(update_session_fields(conn(), id, SessionFieldsUpdate{}));
  EXPECT_EQ(read(id).updated_at, 5);

  SessionFieldsUpdate clear_group;
  clear_group.group_name = std::optional<std::string>{};
  ASSERT_TRUE(update_session_fields(conn(), id, clear_group));
  SessionRecord after = read(id);
  EXPECT_GT(after.updated_at, 5);
  EXPECT_FALSE(after.group_name);
  EXPECT_EQ(after.group_color, "red");

  SessionFieldsUpdate many;
  many.pinned = true;
  many.archived = false;
  many.channel_kind = std::optional<std::string>{"im"};
  many.channel_reply_policy = std::optional<std::string>{"all"};
  ASSERT_TRUE(update_session_fields(conn(), id, many));
  after = read(id);
  EXPECT_TRUE(after.pinned);
  EXPECT_EQ(after.channel_kind, "im");
  EXPECT_EQ(after.channel_reply_policy, "all");
  EXPECT_EQ(after.group_color, "red");

  EXPECT_TRUE(update_session_fields(conn(), "unknown", many));
}

TEST_F(SessionsRepo, WorkDirGoalAndAccount) {
  const auto id = make_session("t", 5);
  ASSERT_TRUE(set_session_work_dir(conn(), id, std::string_view("  /tmp/w  ")));
  EXPECT_EQ(read(id).work_dir, "/tmp/w");
  ASSERT_TRUE(set_session_work_dir(conn(), id, std::string_view("   ")));
  EXPECT_FALSE(read(id).work_dir);

  struct GoalCase {
    std::optional<std::string_view> stored;
    std::optional<std::string> read;
  };
  for (const auto& c : {GoalCase{std::string_view("   "), std::nullopt}, GoalCase{std::nullopt, std::nullopt},
                        GoalCase{std::string_view("  ship it  "), std::string("  ship it  ")}}) {
    ASSERT_TRUE(set_session_goal(conn(), id, c.stored));
    auto goal = get_session_goal(conn(), id);
    ASSERT_TRUE(goal);
    EXPECT_EQ(*goal, c.read);
  }
  auto unknown = get_session_goal(conn(), "nope");
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(*unknown);

  ASSERT_TRUE(set_session_channel_account(conn(), id, "acct"));
  EXPECT_EQ(read(id).channel_account_id, "acct");
}

TEST_F(SessionsRepo, TitlesAndAutomaticTitleLifecycle) {
  const auto id = make_session("t", 5);
  ASSERT_TRUE(rename_session(conn(), id, " Plain "));
  EXPECT_EQ(read(id).title, " Plain ");
  EXPECT_EQ(text_column("auto_title_status", id), "pending");

  auto claimed = claim_session_auto_title(conn(), id);
  ASSERT_TRUE(claimed);
  EXPECT_TRUE(*claimed);
  auto twice = claim_session_auto_title(conn(), id);
  ASSERT_TRUE(twice);
  EXPECT_FALSE(*twice);
  auto done = finish_session_auto_title(conn(), id, std::string_view("Auto"));
  ASSERT_TRUE(done);
  EXPECT_TRUE(*done);
  EXPECT_EQ(read(id).title, "Auto");
  EXPECT_EQ(text_column("auto_title_status", id), "completed");

  // A title locked by the user wins over the automatic one.
  const auto locked = make_session("t", 5);
  ASSERT_TRUE(claim_session_auto_title(conn(), locked));
  ASSERT_TRUE(rename_session_locked(conn(), locked, "Mine"));
  auto late = finish_session_auto_title(conn(), locked, std::string_view("Auto"));
  ASSERT_TRUE(late);
  EXPECT_FALSE(*late);
  EXPECT_EQ(read(locked).title, "Mine");
  EXPECT_TRUE(read(locked).title_locked);

  const auto pending_locked = make_session("t", 5);
  ASSERT_TRUE(set_session_title_locked(conn(), pending_locked, true));
  ASSERT_TRUE(conn().execute_with("UPDATE sessions SET auto_title_status = 'pending' WHERE id = ?", pending_locked));
  auto refused = claim_session_auto_title(conn(), pending_locked);
  ASSERT_TRUE(refused);
  EXPECT_FALSE(*refused);
  EXPECT_EQ(text_column("auto_title_status", pending_locked), "pending");
  ASSERT_TRUE(set_session_title_locked(conn(), pending_locked, false));
  EXPECT_FALSE(read(pending_locked).title_locked);
  EXPECT_EQ(text_column("auto_title_status", pending_locked), "pending");

  const auto failing = make_session("t", 5);
  ASSERT_TRUE(claim_session_auto_title(conn(), failing));
  auto failed = finish_session_auto_title(conn(), failing, std::nullopt);
  ASSERT_TRUE(failed);
  EXPECT_TRUE(*failed);
  EXPECT_EQ(text_column("auto_title_status", failing), "failed");
  EXPECT_EQ(read(failing).updated_at, 5);

  auto unknown = claim_session_auto_title(conn(), "nope");
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(*unknown);
}

TEST_F(SessionsRepo, DanglingCursorsAreCleared) {
  const auto id = make_session("t", 5);
  add_message("kept", id, "user", "x");
  ASSERT_TRUE(set_session_checkpoint_cursor(conn(), id, "gone"));
  ASSERT_TRUE(conn().execute_with("UPDATE sessions SET kb_ingest_cursor = 'kept' WHERE id = ?", id));
  ASSERT_TRUE(clear_dangling_session_cursors(conn(), id));
  EXPECT_FALSE(text_column("checkpoint_cursor", id));
  EXPECT_EQ(text_column("kb_ingest_cursor", id), "kept");
}

TEST_F(SessionsRepo, ExecutionTargetIsBoundOnce) {
  const auto id = make_session("t", 5);
  auto first = bind_session_execution_target(conn(), id, "target-a", 100);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->status, ExecutionTargetBindStatus::bound);
  ASSERT_TRUE(first->binding);
  EXPECT_EQ(*first->binding, (SessionExecutionTarget{id, "target-a", 100}));

  auto again = bind_session_execution_target(conn(), id, "target-a", 200);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, ExecutionTargetBindStatus::already_bound);
  EXPECT_EQ(again->binding->bound_at, 100);

  auto other = bind_session_execution_target(conn(), id, "target-b", 300);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, ExecutionTargetBindStatus::conflict);
  EXPECT_EQ(other->binding->target_id, "target-a");

  auto missing = bind_session_execution_target(conn(), "nope", "target-a", 1);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, ExecutionTargetBindStatus::session_missing);
  EXPECT_FALSE(missing->binding);
  auto none = get_session_execution_target(conn(), "nope");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  struct Bad {
    std::string session;
    std::string target;
    std::int64_t at;
  };
  for (const auto& bad : {Bad{"", "t", 1}, Bad{id, " t", 1}, Bad{id, "t ", 1}, Bad{id, "  ", 1}, Bad{id, "t", -1}}) {
    auto refused = bind_session_execution_target(conn(), bad.session, bad.target, bad.at);
    ASSERT_FALSE(refused) << bad.target;
    EXPECT_EQ(refused.error().text(), "invalid parameter: invalid_execution_target_binding");
  }
}

TEST_F(SessionsRepo, ForkCopiesArtifactsUpToTheCutOff) {
  const auto source = make_session("src", 5);
  const auto fork = make_session("fork", 6);
  ASSERT_TRUE(conn().execute_with(
      "INSERT INTO artifacts (id, session_id, run_id, kind, title, path, logical_path, revision, content_sha256, "
      "created_at, artifact_purpose) VALUES "
      "('a1', ?1, 'r', 'document', 'A', '/snap/a', '/w/a.md', 2, 'd', 100, 'deliverable'), "
      "('a2', ?1, 'r', 'document', 'B', '/w/b.md', '/w/b.md', 0, NULL, 200, NULL), "
      "('a3', ?1, 'r', 'document', 'C', '/w/c.md', '/w/c.md', 0, NULL, 300, NULL)",
      source));
  auto copied = copy_session_artifacts_for_fork(conn(), source, fork, 200);
  ASSERT_TRUE(copied) << copied.error().text();
  EXPECT_EQ(*copied, 2u);
  auto forked = list_session_artifacts(conn(), fork);
  ASSERT_TRUE(forked);
  ASSERT_EQ(forked->size(), 2u);
  EXPECT_NE((*forked)[0].id, "a1");
  EXPECT_EQ((*forked)[0].path, "/snap/a");
  EXPECT_EQ((*forked)[0].created_at, 100);
  EXPECT_EQ((*forked)[0].artifact_purpose, types::ArtifactPurpose::deliverable);
  EXPECT_EQ((*forked)[1].title, "B");
  auto original = list_session_artifacts(conn(), source);
  ASSERT_TRUE(original);
  EXPECT_EQ(original->size(), 3u);

  auto read_back = require_forked_session(get_session(conn(), fork).value_or(std::nullopt));
  ASSERT_TRUE(read_back);
  EXPECT_EQ(read_back->id, fork);
  auto lost = require_forked_session(std::nullopt);
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().text(), "invalid parameter: fork 后会话读取失败");
}

TEST(SessionIds, Validation) {
  for (std::string_view ok : {"abc", ".hidden", "with space", "a", "日本", "1:b"}) {
    EXPECT_TRUE(validate_session_id(ok)) << ok;
  }
  const std::string_view refused[] = {"",   "   ", ".",  "..", "a/b",   "a\\b",  "a\tb", std::string_view("a\0b", 3),
                                      "a\x7f", "a\xc2\x85", "C:x", "c:", "name.", "name "};
  for (std::string_view bad : refused) {
    auto r = validate_session_id(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().text(), "invalid parameter: invalid-session-id");
  }
}

TEST(SessionPaths, WithinComparesResolvedComponents) {
  const fs::path base = fs::temp_directory_path() / ("within-" + std::to_string(::getpid()));
  fs::create_directories(base / "a" / "b");
  fs::create_directories(base / "outside");
  fs::remove(base / "a" / "link");
  fs::create_symlink(base / "outside", base / "a" / "link");
  struct Case {
    fs::path path;
    fs::path root;
    bool within;
  };
  const Case cases[] = {
      {"/a/b", "/a/b", true},
      {"/a/b/c", "/a/b", true},
      {"/a/bc", "/a/b", false},
      {"/a/b/../c", "/a/b", false},
      {base / "a" / "b" / "x", base / "a", true},
      {base / "a" / "link" / "x", base / "a", false},
      {base / "outside", base / "a" / "link", true},
  };
  for (const auto& c : cases) EXPECT_EQ(path_is_within(c.path, c.root), c.within) << c.path << " in " << c.root;
  fs::remove_all(base);
}

TEST(SessionPaths, CollectUnderRoot) {
  const fs::path base = fs::canonical(fs::temp_directory_path()) / ("collect-" + std::to_string(::getpid()));
  fs::create_directories(base / "root" / "x");
  fs::create_directories(base / "other");
  std::ofstream(base / "file") << "f";
  std::vector<fs::path> out;
  for (const fs::path& p : {base / "root" / "x", base / "root", base / "other", fs::path{}, base / "missing",
                            base / "file" / "below", base / "root" / "x" / ".." / "x"}) {
    ASSERT_TRUE(collect_path_under_root(out, base / "root", p)) << p;
  }
  EXPECT_EQ(out, (std::vector<fs::path>{base / "root" / "x", base / "root", base / "root" / "x"}));
  fs::remove_all(base);
}

TEST(SessionChannels, TargetsAreDistinctAndComplete) {
  const auto session = [](std::optional<std::string> connector, std::optional<std::string> account,
                          std::optional<std::string> external, std::optional<std::string> policy) {
    SessionRecord r;
    r.channel_connector_id = std::move(connector);
    r.channel_account_id = std::move(account);
    r.channel_external_id = std::move(external);
    r.channel_reply_policy = std::move(policy);
    return r;
  };
  const std::vector<SessionRecord> sessions = {
      session(" conn ", "acct", "chat-1", "mention"),
      session("conn", "acct ", "chat-1", "all"),
      session("conn", "  ", "chat-2", std::nullopt),
      session("conn", "acct", std::nullopt, std::nullopt),
      session("conn", "acct", "chat-3", std::nullopt),
  };
  const auto targets = list_session_channel_targets(sessions);
  ASSERT_EQ(targets.size(), 2u);
  EXPECT_EQ(targets[0], (SessionChannelTarget{"conn", "acct", "chat-1", "mention"}));
  EXPECT_EQ(targets[1], (SessionChannelTarget{"conn", "acct", "chat-3", std::nullopt}));

  EXPECT_FALSE(sole_session_channel_target(sessions));
  const auto sole = sole_session_channel_target({sessions[0], sessions[1]});
  ASSERT_TRUE(sole);
  EXPECT_EQ(sole->reply_policy, "mention");
  EXPECT_FALSE(sole_session_channel_target({}));
}

}  // namespace sessions_repo_test
}  // namespace hadrel::repos
