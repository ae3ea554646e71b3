#include <hadrel_agent_core/sandbox/tool_path_access.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <hadrel_util/ids.hpp>

namespace hadrel::agent_core {
namespace {

namespace fs = std::filesystem;

class ToolPathAccess : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* base = std::getenv("TOLVANE_TEST_TMP");
    dir_ = fs::path(base ? base : fs::temp_directory_path().string()) /
           ("tool-path-" + util::generate_nanoid(util::kNanoidAlphabet, 10));
    fs::create_directories(dir_ / "ws");
    fs::create_directories(dir_ / "home");
    dir_ = fs::canonical(dir_);
    ws_ = (dir_ / "ws").string();
    home_ = (dir_ / "home").string();
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  SandboxPathPolicy off_policy() const { return SandboxPathPolicy{SandboxMode::off, ws_, "/opt/skills"}; }

  fs::path dir_;
  std::string ws_;
  std::string home_;
};

TEST(SandboxPathPolicy, ModeNamesAndDeniedFooter) {
  EXPECT_EQ(sandbox_mode_name(SandboxMode::off), "off");
  EXPECT_EQ(sandbox_mode_name(SandboxMode::workspace_deny), "workspace_deny");
  EXPECT_EQ(sandbox_mode_name(SandboxMode::isolated), "isolated");
  const std::string once = sandbox_denied_message("拒绝", "strict");
  EXPECT_EQ(once, "拒绝\n[sandbox: file access denied under strict mode]");
  EXPECT_EQ(sandbox_denied_message(once, "strict"), once);
  EXPECT_EQ(sandbox_denied_message("拒绝", "off"), "拒绝");
  EXPECT_EQ(sandbox_denied_message("拒绝", "  "), "拒绝");
}

TEST(PathLexical, NormalizeTable) {
  struct Case {
    std::string_view in;
    std::string_view lexical;
  };
  const Case cases[] = {
      {"/a/./b/../c", "/a/c"}, {"/../a", "/a"}, {"a/../../b", "b"}, {"/a/b/", "/a/b"}, {"/", "/"},
  };
  for (const Case& c : cases) EXPECT_EQ(normalize_path_lexically(c.in), c.lexical) << c.in;
  EXPECT_EQ(normalize_under("/w", "x/../y"), "/w/y");
  EXPECT_EQ(normalize_under("/w", "/abs/./z"), "/abs/z");
  EXPECT_EQ(normalize_under("", "../x"), "../x");
  EXPECT_EQ(normalize_under("/w", "../../x"), "/x");
}

TEST_F(ToolPathAccess, CanonicalizeGrantPathResolvesTheExistingAncestor) {
  fs::create_symlink(dir_ / "ws", dir_ / "link");
  auto identity = canonicalize_grant_path((dir_ / "link" / "new" / "file.txt").string());
  ASSERT_TRUE(identity) << identity.error();
  EXPECT_EQ(identity->canonical, ws_ + "/new/file.txt");
  EXPECT_EQ(identity->lexical, (dir_ / "link" / "new" / "file.txt").string());
  EXPECT_EQ(canonicalize_grant_path("").error(), "路径为空");
}

TEST_F(ToolPathAccess, ResolveWorkspacePathTable) {
  fs::create_directories(dir_ / "ws" / "文档");
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"a.txt", ws_ + "/a.txt"},
      {"  \"b c.txt\"  ", ws_ + "/b c.txt"},
      {"/etc/hosts", "/etc/hosts"},
      {"~", home_},
      {"~/x/y", home_ + "/x/y"},
      {"$HOME/x", home_ + "/x"},
      {"%UserProfile%\\x", home_ + "/x"},
      {"$homework/x", ws_ + "/$homework/x"},
      {"下载/a.txt", home_ + "/Downloads/a.txt"},
      {"DOWNLOADS", home_ + "/Downloads"},
      {"~/桌面/a.txt", home_ + "/Desktop/a.txt"},
      // A real folder of that name in the workspace wins over the user folder.
      {"文档/a.txt", ws_ + "/文档/a.txt"},
      {"\"\"", "\"\""},
  };
  for (const Case& c : cases) EXPECT_EQ(resolve_workspace_path(c.in, ws_, home_), c.out) << c.in;
}

TEST_F(ToolPathAccess, ExpandToolPathResolvesInModeOff) {
  const SandboxPathPolicy policy = off_policy();
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"sub/./f.txt", ws_ + "/sub/f.txt"},
      {"'sub/../g.txt'", ws_ + "/g.txt"},
      {"$HADREL_SKILLS_DIR/foo/./bar", "/opt/skills/foo/bar"},
      {"'$env:HADREL_SKILLS_DIR\\foo'", "/opt/skills/foo"},
      {"${HADREL_SKILLS_DIR}", "/opt/skills"},
      {"$HADREL_SKILLS_DIRX/a", ws_ + "/$HADREL_SKILLS_DIRX/a"},
  };
  for (const Case& c : cases) {
    for (const bool write : {false, true}) {
      auto path = expand_tool_path(policy, c.in, write, home_);
      ASSERT_TRUE(path) << c.in << ": " << path.error().message;
      EXPECT_EQ(*path, c.out) << c.in;
    }
  }
}

TEST_F(ToolPathAccess, OtherModesRefuseAsNotAvailable) {
  for (const SandboxMode mode : {SandboxMode::workspace, SandboxMode::read_only, SandboxMode::strict}) {
    const SandboxPathPolicy policy{mode, ws_, ""};
    auto denied = expand_tool_path(policy, "a.txt", true, home_);
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error().path, ws_ + "/a.txt");
    EXPECT_TRUE(denied.error().message.starts_with("NOT_AVAILABLE_IN_BUILD: "));
    EXPECT_TRUE(denied.error().message.ends_with(std::string("[sandbox: file access denied under ") +
                                                 std::string(sandbox_mode_name(mode)) + " mode]"));
    EXPECT_FALSE(denied.error().identity_failure);
  }
}

}  // namespace
}  // namespace hadrel::agent_core
