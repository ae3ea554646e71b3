#include <hadrel_agent_core/sandbox/user_path_grant.hpp>

#include <filesystem>
#include <fstream>
#include <memory>

#include <gtest/gtest.h>

#include <hadrel_agent_core/sandbox/path_rules.hpp>
#include <hadrel_agent_core/sandbox/sandbox_profile.hpp>
#include <hadrel_agent_core/shell/written_files.hpp>

#include "../scratch_dir.hpp"

namespace hadrel::agent_core {
namespace {

TEST(UserPathGrant, PathTexts) {
  EXPECT_EQ(strip_path_quotes("  'a b'  "), "a b");
  EXPECT_EQ(strip_path_quotes("\"\""), "");
  EXPECT_EQ(strip_path_quotes("'a\""), "'a\"");
  EXPECT_TRUE(is_absolute_path_text(" /x"));
  EXPECT_TRUE(is_absolute_path_text("\\\\server\\share"));
  EXPECT_TRUE(is_absolute_path_text("C:\\x"));
  EXPECT_FALSE(is_absolute_path_text("C:"));
  EXPECT_FALSE(is_absolute_path_text("x/y"));
}

TEST(UserPathGrant, ExpandUserPath) {
  const std::string home = "/home/u";
  const auto base = test_support::make_scratch_dir("expand-user-path");
  const std::string w = base.string();
  EXPECT_EQ(expand_user_path("~/Desktop/a.txt", w, home), "/home/u/Desktop/a.txt");
  EXPECT_EQ(expand_user_path("~", w, home), home);
  EXPECT_EQ(expand_user_path("$HOME", w, home), home);
  EXPECT_EQ(expand_user_path("%USERPROFILE%\\x", w, home), "/home/u/x");
  EXPECT_EQ(expand_user_path("$homework", w, home), "$homework");
  EXPECT_EQ(expand_user_path("下载/a.txt", w, home), "/home/u/Downloads/a.txt");
  EXPECT_EQ(expand_user_path("DOWNLOADS", w, home), "/home/u/Downloads");
  EXPECT_EQ(expand_user_path("下載/a.txt", w, home), "下載/a.txt");
  EXPECT_EQ(expand_user_path("~/下载/a.txt", w, home), "/home/u/Downloads/a.txt");
  EXPECT_EQ(expand_user_path("\"./a b\"", w, home), "\"./a b\"");
  std::filesystem::create_directories(base / "下载");
  EXPECT_EQ(expand_user_path("下载/a.txt", w, home), "下载/a.txt");
  EXPECT_EQ(expand_user_path("~/x", w, ""), "~/x");
  EXPECT_EQ(resolve_command_path("/w", "\"./a b\""), "/w/./a b");
}

TEST(UserPathGrant, MentionTests) {
  EXPECT_TRUE(path_within_ci("/Users/A/Desktop", "/users/a/desktop/x"));
  EXPECT_FALSE(path_within_ci("/Users/A/Desktop", "/Users/A/Desktop2"));
  const auto folders = known_user_folders("/home/u");
  ASSERT_EQ(folders.size(), 4u);
  const auto& desktop = folders[0];
  const auto& downloads = folders[1];
  EXPECT_TRUE(mentions_known_folder("把文件放到桌面", desktop));
  EXPECT_FALSE(mentions_known_folder("保存到下载", downloads));
  EXPECT_TRUE(mentions_known_folder("保存到下载文件夹", downloads));
  EXPECT_TRUE(mentions_known_folder("下载里的文件", downloads));
  EXPECT_TRUE(mentions_known_folder("open my desktop.", desktop));
  EXPECT_FALSE(mentions_known_folder("desktops", desktop));
  EXPECT_FALSE(mentions_known_folder("mydesktop", desktop));
  EXPECT_TRUE(contains_ci("Ä report", "ä REPORT"));
  EXPECT_TRUE(mentions_path("改一下 /home/u/Docs/Plan.md", "/home/u/docs/plan.md", folders));
  EXPECT_TRUE(mentions_folder_of_path("放到桌面上", "/home/u/Desktop/a.txt", folders));
}

class RunGrants : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = test_support::make_scratch_dir("run-grants");
    std::filesystem::create_directories(dir / "docs");
    std::ofstream(dir / "docs" / "a.txt") << "x";
    policy = std::make_shared<SandboxPolicy>();
    policy->workspace_root = (dir / "work").string();
    run_id = "run-" + dir.filename().string();
    register_run_sandbox(run_id, policy);
  }
  void TearDown() override { unregister_run_sandbox(run_id); }

  std::filesystem::path dir;
  std::shared_ptr<SandboxPolicy> policy;
  std::string run_id;
};

TEST_F(RunGrants, AccessAndWriteGrants) {
  EXPECT_EQ(grant_run_access_directory(" ", "x").error(), "缺少 runId");
  EXPECT_EQ(grant_run_access_directory(run_id, " ").error(), "缺少路径");
  EXPECT_EQ(grant_run_access_directory("unknown-run", (dir / "docs").string()).error(),
            "运行已结束或未登记沙箱策略，请重新发起任务后再授权");
  EXPECT_EQ(grant_run_access_directory(run_id, (dir / "docs" / "a.txt").string()), (dir / "docs").string());
  EXPECT_EQ(grant_run_access_directory(run_id, (dir / "docs").string()), (dir / "docs").string());
  EXPECT_EQ(policy->access_grants.snapshot().size(), 1u);
  EXPECT_TRUE(policy->user_path_grants.snapshot().empty());

  EXPECT_EQ(grant_run_write_root(run_id, "/", true).error(), "授权根过宽（盘符或用户主目录）");
  EXPECT_TRUE(grant_run_access_directory(run_id, "/"));
  const auto [access, write] = grant_run_paths(run_id, (dir / "docs" / "a.txt").string(), true);
  EXPECT_EQ(access, (dir / "docs").string());
  EXPECT_EQ(write, (dir / "docs").string());
  EXPECT_EQ(effective_write_roots(*policy), std::vector<std::string>{(dir / "docs").string()});
  EXPECT_TRUE(policy_allows_write(*policy, (dir / "docs" / "b.txt").string()));
  unregister_run_sandbox(run_id);
  EXPECT_FALSE(grant_run_write_root(run_id, (dir / "docs").string(), true));
}

TEST_F(RunGrants, OfferPathGrant) {
  // Paths in the system temporary directory are writable without a grant.
  if (hadrel::agent_core::is_in_temp_dir(dir.string())) GTEST_SKIP() << "the scratch directory lies in the system temporary directory";
  const std::string target = (dir / "docs" / "out.txt").string();
  const std::string outside = "/nonexistent-root-x/out.txt";
  EXPECT_FALSE(offer_path_grant(*policy, outside, "写到别处", false));
  EXPECT_TRUE(offer_path_grant(*policy, target, "请写到 " + target, true));
  EXPECT_EQ(policy->user_path_grants.snapshot(), std::vector<std::string>{(dir / "docs").string()});
}

TEST(SandboxPaths, GrantRootsAndUnavailability) {
  EXPECT_TRUE(is_grant_root_too_broad("/", "/home/u"));
  EXPECT_TRUE(is_grant_root_too_broad("relative-name-that-does-not-exist", "/home/u"));
  EXPECT_TRUE(is_grant_root_too_broad("/home/u", "/home/u"));
  EXPECT_TRUE(is_grant_root_too_broad("/home/U/", "/home/u"));
  EXPECT_FALSE(is_grant_root_too_broad("/home/u/Desktop", "/home/u"));
  EXPECT_EQ(resolve_sandbox_root("  "), std::nullopt);
  EXPECT_EQ(resolve_sandbox_root(" /nonexistent-root-x/a/../b "), "/nonexistent-root-x/b");
  SandboxPolicy policy;
  EXPECT_EQ(profile_unavailable_reason(policy), std::nullopt);
  policy.config_error = SandboxConfigError{"requested_sandbox_unavailable", "无法提供", std::nullopt};
  const auto reason = profile_unavailable_reason(policy);
  ASSERT_TRUE(reason);
  EXPECT_EQ(reason->code, "requested_sandbox_unavailable");
  EXPECT_FALSE(policy_allows_write(policy, "/tmp/x"));
}

}  // namespace
}  // namespace hadrel::agent_core
