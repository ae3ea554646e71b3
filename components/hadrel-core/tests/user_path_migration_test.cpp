#include <hadrel_core/user_path_migration.hpp>

#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <hadrel_repos/settings_values.hpp>

#include "../../hadrel-repos/tests/repos_test_store.hpp"

namespace hadrel::core {
namespace user_path_migration_test {

class UserPathMigration : public repos::repos_test_store::MigratedStore {
 protected:
  void write_journal(const nlohmann::json& journal) {
    std::ofstream(dir_ / kUserPathMigrationFile) << journal.dump();
  }
  void exec(const std::string& sql) { ASSERT_TRUE(conn().execute(sql)) << sql; }
  std::string column(const std::string& sql) {
    auto row = conn().query_row(sql);
    EXPECT_TRUE(row && *row) << sql;
    return row && *row ? (*row)->get_string(0).value_or("?") : "?";
  }
  void add_session(const std::string& id, const std::string& work_dir) {
    exec("INSERT INTO sessions (id, title, created_at, updated_at, work_dir) VALUES ('" + id + "', 't', 1, 1, '" +
         work_dir + "')");
  }
  void add_artifact(const std::string& id, const std::string& session, const std::string& path) {
    exec("INSERT INTO artifacts (id, session_id, kind, title, path, created_at) VALUES ('" + id + "', '" + session +
         "', 'file', 't', '" + path + "', 1)");
  }
  static nlohmann::json journal_moving(std::string from, std::string to, nlohmann::json operation = "op-1") {
    return {{"version", 1}, {"operationId", operation}, {"workspaceFrom", from}, {"workspaceTo", to}};
  }
};

TEST(UserPathMigrationPairs, KeepOnlyDistinctNonBlankPairsInOrder) {
  UserPathMigrationJournal journal;
  journal.workspace_from = " /old/ws ";
  journal.workspace_to = "/new/ws";
  journal.artifacts_from = "/same";
  journal.artifacts_to = " /same ";
  journal.uploads_from = "/up";
  journal.uploads_to = "  ";
  EXPECT_EQ(path_migration_pairs(journal), (util::PathRootPairs{{"/old/ws", "/new/ws"}}));
}

TEST(UserPathMigrationJournalText, MissingMembersAreNullAndWrongTypesFail) {
  auto journal = parse_user_path_migration_journal(R"({"workspaceFrom":"/a","other":5})");
  ASSERT_TRUE(journal);
  EXPECT_EQ(journal->version, 0);
  EXPECT_EQ(journal->workspace_from, "/a");
  EXPECT_FALSE(journal->operation_id);
  EXPECT_FALSE(parse_user_path_migration_journal(R"({"workspaceTo":7})"));
  EXPECT_FALSE(parse_user_path_migration_journal("[1]"));
  EXPECT_FALSE(parse_user_path_migration_journal("{"));
}

TEST_F(UserPathMigration, NoJournalIsNothingToDo) {
  auto applied = run_user_path_migration(conn(), dir_);
  ASSERT_TRUE(applied);
  EXPECT_FALSE(*applied);
}

TEST_F(UserPathMigration, RewritesStoredPathsAndRetiresTheJournal) {
  add_session("s1", "/old/ws/project");
  add_session("s2", "/elsewhere");
  add_artifact("a1", "s1", "/old/ws/out.txt");
  add_artifact("a2", "s1", "/new/ws/out.txt");  // already at the new path: a1 is dropped
  add_artifact("a3", "s2", "/old/ws/b.txt");
  ASSERT_TRUE(repos::put_setting_value(conn(), "workDir", "/old/ws"));
  ASSERT_TRUE(repos::put_setting_value(conn(), "trustedWorkDirs", R"(["/old/ws/x",3,"/other"])"));
  ASSERT_TRUE(repos::put_setting_value(conn(), "workspaceProjectPrefs", R"([{"path":"/old/ws/p","n":1}])"));
  ASSERT_TRUE(repos::put_setting_value(conn(), "system", R"({"authorizedFolders":["/old/ws"],"keep":true})"));
  std::ofstream(dir_ / kUserPathMigrationDoneFile) << "previous";
  write_journal(journal_moving("/old/ws", "/new/ws", nullptr));

  auto applied = run_user_path_migration(conn(), dir_);
  ASSERT_TRUE(applied) << applied.error().text();
  EXPECT_TRUE(*applied);

  EXPECT_EQ(column("SELECT work_dir FROM sessions WHERE id='s1'"), "/new/ws/project");
  EXPECT_EQ(column("SELECT work_dir FROM sessions WHERE id='s2'"), "/elsewhere");
  EXPECT_EQ(column("SELECT count(*) || '' FROM artifacts WHERE id='a1'"), "0");
  EXPECT_EQ(column("SELECT path FROM artifacts WHERE id='a3'"), "/new/ws/b.txt");
  EXPECT_EQ(repos::get_setting_value(conn(), "workDir").value(), "/new/ws");
  EXPECT_EQ(repos::get_setting_value(conn(), "trustedWorkDirs").value(), R"(["/new/ws/x",3,"/other"])");
  EXPECT_EQ(repos::get_setting_value(conn(), "workspaceProjectPrefs").value(), R"([{"n":1,"path":"/new/ws/p"}])");
  EXPECT_EQ(repos::get_setting_value(conn(), "system").value(), R"({"authorizedFolders":["/new/ws"],"keep":true})");

  EXPECT_FALSE(std::filesystem::exists(dir_ / kUserPathMigrationFile));
  std::ifstream done(dir_ / kUserPathMigrationDoneFile);
  nlohmann::json retired = nlohmann::json::parse(done);
  EXPECT_EQ(retired["workspaceTo"], "/new/ws");
}

TEST_F(UserPathMigration, ConflictingArtifactsAbortEverythingAndKeepTheJournal) {
  add_session("s1", "/old/ws/project");
  add_artifact("a1", "s1", "/old/ws/out.txt");
  add_artifact("a2", "s1", "/new/ws/out.txt");
  write_journal(journal_moving("/old/ws", "/new/ws"));

  auto applied = run_user_path_migration(conn(), dir_);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().text(), "STORAGE_PATH_CONFLICT");
  EXPECT_EQ(column("SELECT work_dir FROM sessions WHERE id='s1'"), "/old/ws/project");
  EXPECT_TRUE(std::filesystem::exists(dir_ / kUserPathMigrationFile));
  // The connection is usable again: the transaction was rolled back.
  EXPECT_TRUE(conn().execute("BEGIN IMMEDIATE"));
  EXPECT_TRUE(conn().execute("ROLLBACK"));
}

TEST_F(UserPathMigration, RefusedJournals) {
  struct Case {
    std::string text;
    std::string error;
  };
  for (const Case& c : {Case{R"({"version":2})", "unsupported path migration journal"},
                        Case{R"({"workspaceFrom":"/a"})", "unsupported path migration journal"},
                        Case{"not json", "parse user-path-migration.json failed: invalid JSON"}}) {
    std::ofstream(dir_ / kUserPathMigrationFile) << c.text;
    auto applied = run_user_path_migration(conn(), dir_);
    ASSERT_FALSE(applied) << c.text;
    EXPECT_EQ(applied.error().text(), c.error);
    EXPECT_TRUE(std::filesystem::exists(dir_ / kUserPathMigrationFile));
  }
}

}  // namespace user_path_migration_test
}  // namespace hadrel::core
