#include <hadrel_agent_core/sandbox/approval_targets.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <hadrel_agent_core/sandbox/path_rules.hpp>
#include <hadrel_agent_core/sandbox/sensitive_paths.hpp>

#include "../scratch_dir.hpp"

namespace hadrel::agent_core {
namespace {

namespace fs = std::filesystem;

TEST(ApprovalTargets, CollectTargetPaths) {
  struct Case {
    std::string what;
    std::string args;
    std::vector<std::string> paths;
  };
  const Case cases[] = {
      {"one target for equal texts", R"({"path":" a.txt ","filePath":"a.txt","file_path":"b.txt","resolved":"/w/a.txt"})",
       {"a.txt", "b.txt", "/w/a.txt"}},
      {"paths then originalPath", R"({"paths":["x", 3, "", "y"],"originalPath":"z","path":7})", {"x", "y", "z"}},
      {"attachments", R"({"attachments":[{"originalPath":"o1"},{"path":"p2","originalPath":"o2"},"s"]})",
       {"o1", "p2", "o2"}},
      {"command relative to '.'", R"({"command":"cat notes/a.txt > out/b.txt"})", {"notes/a.txt", "out/b.txt"}},
      {"command relative to cwd", R"({"command":"rm -f ../x.log","cwd":"/w/sub"})", {"/w/x.log"}},
      {"not an object", R"(["a.txt"])", {}},
      {"not JSON", "a.txt", {}},
      {"empty", "", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(collect_target_paths(c.args), c.paths) << c.what;
}

TEST(ApprovalTargets, ReadTargetKind) {
  EXPECT_EQ(read_target_kind(R"({"targetKind":"file"})"), TargetKind::file);
  EXPECT_EQ(read_target_kind(R"({"targetKind":"dir"})"), TargetKind::directory);
  EXPECT_EQ(read_target_kind(R"({"targetKind":"directory"})"), TargetKind::directory);
  EXPECT_EQ(read_target_kind(R"({"targetKind":"File"})"), TargetKind::unknown);
  EXPECT_EQ(read_target_kind(R"({"path":"x"})"), TargetKind::unknown);
  EXPECT_EQ(read_target_kind("not json"), TargetKind::unknown);
}

class UserFolderGrant : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test_support::make_scratch_dir("grant");
    for (const char* sub : {"ws", "home/Desktop/proj", "home/Documents", "opt"}) fs::create_directories(dir_ / sub);
    home_ = (dir_ / "home").string();
    sensitive_ = std::make_unique<SensitiveRoots>(sensitive_root_list(home_, ""));
    host_ = path_check_host(home_, *sensitive_);
    host_.temp_dirs = {(dir_ / "tmp").string()};
    policy_.mode = SandboxMode::workspace;
    policy_.workspace_root = (dir_ / "ws").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
  std::string home_;
  std::unique_ptr<SensitiveRoots> sensitive_;
  PathCheckHost host_;
  SandboxPolicy policy_;
};

TEST_F(UserFolderGrant, NamedPathsWidenToTheirUserFolder) {
  const std::string desk_file = home_ + "/Desktop/proj/a.txt";
  // Inside the workspace nothing needs granting.
  EXPECT_TRUE(grant_user_folder_write(policy_, "a.txt", {}, true, host_));
  EXPECT_TRUE(policy_.user_path_grants.snapshot().empty());

  // With the named-path requirement an unnamed desktop path is refused...
  EXPECT_FALSE(grant_user_folder_write(policy_, desk_file, {}, true, host_));
  EXPECT_TRUE(policy_.user_path_grants.snapshot().empty());
  // ...without it the whole Desktop is granted.
  EXPECT_TRUE(grant_user_folder_write(policy_, desk_file, {}, false, host_));
  EXPECT_EQ(policy_.user_path_grants.snapshot(), std::vector<std::string>{home_ + "/Desktop"});

  // A folder word the user wrote stands for the folder.
  EXPECT_TRUE(grant_user_folder_write(policy_, "~/Documents/r.md", {"文档"}, true, host_));
  EXPECT_EQ(policy_.user_path_grants.snapshot(),
            (std::vector<std::string>{home_ + "/Desktop", home_ + "/Documents"}));
  EXPECT_TRUE(grant_user_folder_write(policy_, "~/Documents/s.md", {"~/Documents/r.md"}, true, host_));
  EXPECT_EQ(policy_.user_path_grants.snapshot().size(), 2u);

  // Named, but in no user folder.
  const std::string opt_file = (dir_ / "opt/x.txt").string();
  EXPECT_FALSE(grant_user_folder_write(policy_, opt_file, {opt_file}, true, host_));

  // A configuration error refuses every write, grant or not.
  policy_.config_error = SandboxConfigError{"a", "b", std::nullopt};
  EXPECT_FALSE(grant_user_folder_write(policy_, desk_file, {desk_file}, true, host_));
}

TEST_F(UserFolderGrant, GrantRootForTarget) {
  const fs::path file = dir_ / "home/Documents/f.txt";
  std::ofstream(file) << "x";
  EXPECT_EQ(grant_root_for_target(file.string()), (dir_ / "home/Documents").string());
  EXPECT_EQ(grant_root_for_target((dir_ / "home/Documents").string()), (dir_ / "home/Documents").string());
  EXPECT_EQ(grant_root_for_target((dir_ / "home/missing/x").string()), (dir_ / "home/missing/x").string());
}

}  // namespace
}  // namespace hadrel::agent_core
