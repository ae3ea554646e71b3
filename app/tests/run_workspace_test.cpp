#include <hadrel_lib/commands/runs/run_workspace.hpp>

#include <hadrel_repos/sessions.hpp>

#include <fstream>

#include "../../components/hadrel-repos/tests/repos_test_store.hpp"

namespace hadrel::app::runs {
namespace {

namespace fs = std::filesystem;

class RunWorkspace : public repos::repos_test_store::MigratedStore {
 protected:
  void SetUp() override {
    MigratedStore::SetUp();
    root_ = dir_ / "workspace";
    fs::create_directories(root_);
    auto session = repos::create_session(conn(), std::string_view("t"), std::nullopt, "completed", "work");
    ASSERT_TRUE(session);
    session_ = session->id;
  }
  std::optional<std::string> stored_work_dir() {
    auto s = repos::get_session(conn(), session_);
    return s && *s ? (*s)->work_dir : std::nullopt;
  }
  static void write(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  fs::path root_;
  std::string session_;
};

TEST_F(RunWorkspace, ASessionWithItsOwnDirectoryKeepsIt) {
  const auto own = (dir_ / "project").string();
  EXPECT_EQ(allocate_run_workspace(conn(), session_, " " + own + " ", root_, "2024-05-02"), own);
  EXPECT_FALSE(fs::exists(root_ / "2024-05-02"));
  EXPECT_EQ(stored_work_dir(), std::nullopt);
}

TEST_F(RunWorkspace, TheDefaultRootGetsADatedDirectoryWithThePresets) {
  fs::create_directories(root_ / "2024-05-01" / "old");
  fs::create_directories(root_ / ".git");
  write(root_ / "inputs" / "data.csv", "a,b");
  fs::create_directories(root_ / "notes");
  write(root_ / "readme.md", "hello");
  fs::create_symlink(root_ / "readme.md", root_ / "link.md");

  // The root spelled with a trailing slash is still the root.
  const auto dir = allocate_run_workspace(conn(), session_, root_.string() + "/", root_, "2024-05-02");
  const fs::path expected = root_ / "2024-05-02" / session_;
  EXPECT_EQ(dir, expected.string());
  EXPECT_TRUE(fs::is_directory(expected / "outputs"));
  EXPECT_TRUE(fs::is_directory(expected / "work"));
  EXPECT_TRUE(fs::is_regular_file(expected / "inputs" / "data.csv"));
  EXPECT_TRUE(fs::is_regular_file(expected / "readme.md"));
  for (const char* skipped : {"2024-05-01", ".git", "notes", "link.md"}) {
    EXPECT_FALSE(fs::exists(expected / skipped)) << skipped;
  }
  EXPECT_EQ(stored_work_dir(), expected.string());
  // The session's next run keeps the dated directory, also on a later day.
  EXPECT_EQ(allocate_run_workspace(conn(), session_, stored_work_dir(), root_, "2024-05-03"), expected.string());
}

TEST_F(RunWorkspace, UnsafeSessionIdsAndUnwritableRootsFallBackToTheRoot) {
  for (const std::string& id : {std::string(129, 'a'), std::string("a/b"), std::string("a.b"), std::string("a b"),
                               std::string("é"), std::string("..")}) {
    EXPECT_FALSE(is_safe_workspace_session_id(id)) << id;
    EXPECT_EQ(allocate_run_workspace(conn(), id, std::nullopt, root_, "2024-05-02"), root_.string());
  }
  EXPECT_TRUE(is_safe_workspace_session_id(std::string(128, 'a')));
  EXPECT_FALSE(fs::exists(root_ / "2024-05-02"));

  write(dir_ / "blocked", "a file where the root should be");
  EXPECT_EQ(allocate_run_workspace(conn(), session_, std::nullopt, dir_ / "blocked", "2024-05-02"),
            (dir_ / "blocked").string());
}

}  // namespace
}  // namespace hadrel::app::runs
