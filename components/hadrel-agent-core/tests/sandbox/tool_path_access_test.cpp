#include <hadrel_agent_core/sandbox/tool_path_access.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include <hadrel_agent_core/sandbox/denial_log.hpp>
#include <hadrel_agent_core/sandbox/path_rules.hpp>
#include <hadrel_agent_core/sandbox/sensitive_paths.hpp>

#include "../scratch_dir.hpp"

namespace hadrel::agent_core {
namespace {

namespace fs = std::filesystem;

constexpr SandboxMode kModes[] = {SandboxMode::off,       SandboxMode::workspace, SandboxMode::workspace_deny,
                                  SandboxMode::read_only, SandboxMode::strict,    SandboxMode::isolated};

void touch(const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "x";
}

// A machine of its own: workspace, home, data directory, an outside folder and
// a temporary directory, all below one scratch directory.
class ToolPathAccess : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test_support::make_scratch_dir("tool-path");
    for (const char* sub : {"ws/sub", "home/.ssh", "home/.aws", "home/Documents", "data/secrets", "outside", "tmp",
                            "skills/s1"}) {
      fs::create_directories(dir_ / sub);
    }
    ws_ = (dir_ / "ws").string();
    home_ = (dir_ / "home").string();
    data_ = (dir_ / "data").string();
    outside_ = (dir_ / "outside").string();
    touch(dir_ / "home/.ssh/id_rsa");
    touch(dir_ / "data/secrets/install.key");
    fs::create_directory_symlink(dir_ / "outside", dir_ / "ws/link");
    fs::create_symlink(dir_ / "outside/new.txt", dir_ / "ws/dangle");
    fs::create_directory_symlink(dir_ / "home/.ssh", dir_ / "ws/keys");
    sensitive_ = std::make_unique<SensitiveRoots>(sensitive_root_list(home_, data_));
    host_ = path_check_host(home_, *sensitive_);
    host_.temp_dirs = {(dir_ / "tmp").string()};
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  std::unique_ptr<SandboxPolicy> policy(SandboxMode mode, bool guard = false) const {
    auto p = std::make_unique<SandboxPolicy>();
    p->mode = mode;
    p->workspace_root = ws_;
    p->app_data_root = data_;
    p->skills_dir = (dir_ / "skills").string();
    p->sensitive_path_guard = guard;
    return p;
  }

  fs::path dir_;
  std::string ws_, home_, data_, outside_;
  std::unique_ptr<SensitiveRoots> sensitive_;
  PathCheckHost host_;
};

// One character per mode (off, workspace, workspace_deny, read_only, strict,
// isolated): '.' allowed, 'S' sensitive root, 'W' write outside the workspace,
// 'R' read-only sandbox in the workspace, 'O' read-only sandbox outside, 'T'
// strict read.
std::string expected_message(char code, SandboxMode mode, std::string_view text, std::string_view root) {
  const std::string_view name = sandbox_mode_name(mode);
  std::string reason;
  switch (code) {
    case 'S': reason = fmt::format("安全模式：敏感路径已拒绝访问（凭证/系统关键目录）：{}（命中 {}）。", text, root); break;
    case 'W':
      reason = fmt::format("沙箱（{}）：禁止写入工作区以外的路径：{}。请在工作目录内操作，或在设置 → 沙箱中添加「额外授权目录」。",
                           name, text);
      break;
    case 'R': reason = fmt::format("沙箱（{}）：当前是只读沙箱，不能往工作区写：{}。", name, text); break;
    case 'O':
      reason = fmt::format("沙箱（{}）：当前是只读沙箱，不能写入：{}。可在设置 → 沙箱中添加「额外授权目录」。", name, text);
      break;
    case 'T': reason = fmt::format("沙箱（strict）：禁止读取工作区与系统必要路径以外的位置：{}", text); break;
    default: ADD_FAILURE() << "unknown code " << code;
  }
  return sandbox_denied_message(reason, name);
}

TEST_F(ToolPathAccess, PathCasesForEveryMode) {
  struct Case {
    std::string what;
    std::string text;
    std::string resolved;  // the normalised path an allowed access returns
    std::string reads;     // per mode
    std::string writes;    // per mode
    std::string root = {};  // the sensitive root a denial names
  };
  const std::string ssh = home_ + "/.ssh";
  const Case cases[] = {
      {"inside, absolute", ws_ + "/sub/a.txt", ws_ + "/sub/a.txt", "......", "...R.."},
      {"relative against the work directory", "sub/./a.txt", ws_ + "/sub/a.txt", "......", "...R.."},
      {"outside", outside_ + "/b.txt", outside_ + "/b.txt", "....T.", ".WWOWW"},
      {"'..' escape", "../outside/b.txt", outside_ + "/b.txt", "....T.", ".WWOWW"},
      {"'..' escape through a sub-folder", "sub/../../outside/b.txt", outside_ + "/b.txt", "....T.", ".WWOWW"},
      {"link inside pointing outside", "link/c.txt", ws_ + "/link/c.txt", "....T.", ".WWOWW"},
      {"dangling link inside pointing outside", "dangle", ws_ + "/dangle", "....T.", ".WWOWW"},
      {"sensitive file", "~/.ssh/id_rsa", ssh + "/id_rsa", "..SSSS", ".WSSSS", ssh},
      {"sensitive directory's child", home_ + "/.aws/credentials", home_ + "/.aws/credentials", "..SSSS", ".WSSSS",
       home_ + "/.aws"},
      {"link inside pointing at a sensitive directory", "keys/id_rsa", ws_ + "/keys/id_rsa", "..SSSS", ".WSSSS", ssh},
      {"the core's own secrets", data_ + "/secrets/install.key", data_ + "/secrets/install.key", "..SSSS", "..SSSS",
       data_ + "/secrets"},
      {"temporary directory", (dir_ / "tmp/t.txt").string(), (dir_ / "tmp/t.txt").string(), "......", "......"},
      {"user folder", "~/Documents/r.txt", home_ + "/Documents/r.txt", "......", ".WWOWW"},
  };
  for (const Case& c : cases) {
    for (std::size_t m = 0; m < std::size(kModes); ++m) {
      const auto p = policy(kModes[m]);
      for (const bool write : {false, true}) {
        const char code = (write ? c.writes : c.reads)[m];
        SCOPED_TRACE(fmt::format("{} [{}] {}", c.what, sandbox_mode_name(kModes[m]), write ? "write" : "read"));
        auto result = expand_tool_path(*p, c.text, write, host_);
        if (code == '.') {
          ASSERT_TRUE(result) << result.error().message;
          EXPECT_EQ(*result, c.resolved);
        } else {
          ASSERT_FALSE(result) << *result;
          EXPECT_EQ(result.error().path, c.resolved);
          EXPECT_EQ(result.error().message, expected_message(code, kModes[m], c.text, c.root));
          EXPECT_FALSE(result.error().identity_failure);
        }
      }
    }
  }
}

TEST_F(ToolPathAccess, SensitiveGuardAppliesInTheOpenModes) {
  for (const SandboxMode mode : {SandboxMode::off, SandboxMode::workspace}) {
    const auto p = policy(mode, /*guard=*/true);
    auto denied = expand_tool_path(*p, "~/.ssh/id_rsa", false, host_);
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error().message, expected_message('S', mode, "~/.ssh/id_rsa", home_ + "/.ssh"));
  }
  // Mode off carries no footer.
  EXPECT_EQ(expand_tool_path(*policy(SandboxMode::off, true), "~/.ssh", false, host_).error().message,
            fmt::format("安全模式：敏感路径已拒绝访问（凭证/系统关键目录）：~/.ssh（命中 {}/.ssh）。", home_));
}

TEST_F(ToolPathAccess, PolicyRootsAndScopes) {
  const std::string skills = (dir_ / "skills").string();
  {
    auto p = policy(SandboxMode::workspace);
    auto denied = expand_tool_path(*p, "$HADREL_SKILLS_DIR/s1/x.md", true, host_);
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error().message,
              sandbox_denied_message(fmt::format("沙箱（workspace）：技能目录只读，禁止写入：$HADREL_SKILLS_DIR/s1/x.md。"
                                                 "工作区内的技能目录也不属于可写目标。"),
                                     "workspace"));
    EXPECT_EQ(expand_tool_path(*p, "$HADREL_SKILLS_DIR/s1/x.md", false, host_), skills + "/s1/x.md");
  }
  {
    // Extra roots and grants open writes; strict read roots open reads.
    auto p = policy(SandboxMode::strict);
    EXPECT_FALSE(expand_tool_path(*p, outside_ + "/o.txt", true, host_));
    p->user_path_grants.push_unique(outside_);
    EXPECT_TRUE(expand_tool_path(*p, outside_ + "/o.txt", true, host_));
    auto q = policy(SandboxMode::strict);
    q->extra_roots.push_back(outside_);
    EXPECT_TRUE(expand_tool_path(*q, outside_ + "/o.txt", true, host_));
    auto r = policy(SandboxMode::strict);
    r->strict_read_roots.push_unique(outside_);
    EXPECT_TRUE(expand_tool_path(*r, outside_ + "/o.txt", false, host_));
    EXPECT_FALSE(expand_tool_path(*r, outside_ + "/o.txt", true, host_));
    EXPECT_TRUE(expand_tool_path(*r, "/usr/lib/x", false, host_));
    EXPECT_FALSE(expand_tool_path(*r, "/opt/x", false, host_));
  }
  {
    auto p = policy(SandboxMode::workspace);
    p->memory_protected_roots.push_unique(ws_ + "/sub");
    EXPECT_EQ(expand_tool_path(*p, "sub/m.md", true, host_).error().message,
              sandbox_denied_message("受保护路径：sub/m.md 由记忆系统维护，不能直接写入；请使用 remember / "
                                     "memory_update / memory_forget 工具。",
                                     "workspace"));
    EXPECT_TRUE(expand_tool_path(*p, "sub/m.md", false, host_));
  }
  {
    auto p = policy(SandboxMode::off);
    p->subagent_write_scope = ws_ + "/sub";
    EXPECT_TRUE(expand_tool_path(*p, "sub/a.txt", true, host_));
    EXPECT_EQ(expand_tool_path(*p, "b.txt", true, host_).error().message,
              fmt::format("子代理写隔离：禁止写入 b.txt（仅允许 {}/sub）", ws_));
    EXPECT_TRUE(expand_tool_path(*p, "b.txt", false, host_));
  }
  {
    auto p = policy(SandboxMode::off);
    p->workspace_volume_root = ws_;
    EXPECT_TRUE(expand_tool_path(*p, "sub/a.txt", false, host_));
    EXPECT_EQ(expand_tool_path(*p, "link/c.txt", false, host_).error().message,
              fmt::format("workspace-volume 路径牢笼：禁止访问 link/c.txt（仅允许 {} 下）", ws_));
  }
  {
    auto p = policy(SandboxMode::workspace);
    p->config_error = SandboxConfigError{"sandbox_config", "工作区不可用", std::nullopt};
    EXPECT_EQ(expand_tool_path(*p, "a.txt", false, host_).error().message,
              sandbox_denied_message("sandbox_config: 工作区不可用", "workspace"));
  }
}

TEST_F(ToolPathAccess, UnresolvableIdentityIsRefused) {
  fs::create_symlink(dir_ / "ws/loop2", dir_ / "ws/loop1");
  fs::create_symlink(dir_ / "ws/loop1", dir_ / "ws/loop2");
  auto denied = expand_tool_path(*policy(SandboxMode::off), "loop1/x", true, host_);
  ASSERT_FALSE(denied);
  EXPECT_TRUE(denied.error().identity_failure);
  EXPECT_TRUE(denied.error().message.starts_with("无法建立安全路径身份：无法定位路径的存在祖先：")) << denied.error().message;
}

TEST_F(ToolPathAccess, DeniedAccessesAreLogged) {
  const std::uint64_t before = sandbox_denial_count();
  for (int i = 0; i < 21; ++i) {
    (void)expand_tool_path(*policy(SandboxMode::workspace), fmt::format("{}/log-{}.txt", outside_, i), true, host_);
  }
  EXPECT_GE(sandbox_denial_count(), before + 21);
  const auto recent = recent_sandbox_denials();
  ASSERT_EQ(recent.size(), kDenialLogCapacity);
  // Other tests of this process may log too; ours are the newest, the first one dropped.
  EXPECT_EQ(recent.back().path, outside_ + "/log-20.txt");
  for (const DenialLogEntry& entry : recent) EXPECT_NE(entry.path, outside_ + "/log-0.txt");
  EXPECT_TRUE(recent.back().reason.ends_with("[sandbox: file access denied under workspace mode]"));

  const std::string long_reason(300, 'r');
  const std::string long_path = "/" + std::string(250, 'p');
  const SandboxDenial denial = record_sandbox_denial(SandboxMode::strict, "/n", long_reason, long_path, false);
  EXPECT_EQ(denial.message, long_reason + "\n[sandbox: file access denied under strict mode]");
  const DenialLogEntry last = recent_sandbox_denials().back();
  EXPECT_EQ(last.reason, std::string(240, 'r'));
  EXPECT_EQ(last.path, long_path.substr(0, 200));
}

TEST(DenialTimestamp, FractionOnlyWhenNeeded) {
  using namespace std::chrono;
  const system_clock::time_point base{seconds(1714552200)};
  EXPECT_EQ(denial_timestamp(base), "2024-05-01T08:30:00+00:00");
  EXPECT_EQ(denial_timestamp(base + milliseconds(250)), "2024-05-01T08:30:00.250+00:00");
  EXPECT_EQ(denial_timestamp(base + microseconds(1500)), "2024-05-01T08:30:00.001500+00:00");
  EXPECT_EQ(denial_timestamp(base + nanoseconds(7)), "2024-05-01T08:30:00.000000007+00:00");
}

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

TEST_F(ToolPathAccess, CanonicalizeGrantPathResolvesLinks) {
  fs::create_symlink(dir_ / "ws", dir_ / "wslink");
  auto identity = canonicalize_grant_path((dir_ / "wslink" / "new" / "file.txt").string());
  ASSERT_TRUE(identity) << identity.error();
  EXPECT_EQ(identity->canonical, ws_ + "/new/file.txt");
  EXPECT_EQ(identity->lexical, (dir_ / "wslink" / "new" / "file.txt").string());
  // A dangling link names where a write through it would land.
  EXPECT_EQ(canonicalize_grant_path(ws_ + "/dangle")->canonical, outside_ + "/new.txt");
  fs::create_symlink("../outside/rel/../r.txt", dir_ / "ws/relative");
  EXPECT_EQ(canonicalize_grant_path(ws_ + "/relative")->canonical, outside_ + "/r.txt");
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

TEST_F(ToolPathAccess, SkillsDirectoryForms) {
  auto p = policy(SandboxMode::off);
  p->skills_dir = "/opt/skills";
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"$HADREL_SKILLS_DIR/foo/./bar", "/opt/skills/foo/bar"},
      {"'$env:HADREL_SKILLS_DIR\\foo'", "/opt/skills/foo"},
      {"${HADREL_SKILLS_DIR}", "/opt/skills"},
      {"$HADREL_SKILLS_DIRX/a", ws_ + "/$HADREL_SKILLS_DIRX/a"},
  };
  for (const Case& c : cases) EXPECT_EQ(expand_tool_path(*p, c.in, false, host_), c.out) << c.in;
}

TEST_F(ToolPathAccess, SensitiveRootsMatchWholeComponents) {
  const SensitiveRoots& roots = *sensitive_;
  EXPECT_EQ(roots.find("/etc"), "/etc");
  EXPECT_EQ(roots.find("/etc/"), "/etc");
  EXPECT_EQ(roots.find("/etc/shadow"), "/etc");
  EXPECT_EQ(roots.find("/etcetera"), std::nullopt);
  EXPECT_EQ(roots.find("/usr/bin/python3"), "/usr/bin");
  EXPECT_EQ(roots.find("/usr/lib/x"), std::nullopt);
  EXPECT_EQ(roots.find(home_ + "/.config/gcloud/credentials.db"), home_ + "/.config/gcloud");
  EXPECT_EQ(roots.find(home_ + "/.local/share/keyrings/login.keyring"), home_ + "/.local/share/keyrings");
  EXPECT_EQ(roots.find(home_ + "/.docker/config.json"), home_ + "/.docker");
  EXPECT_EQ(roots.find(home_ + "/.sshx"), std::nullopt);
  EXPECT_EQ(roots.find(data_ + "/secrets/install.key"), data_ + "/secrets");
  EXPECT_EQ(roots.find(data_ + "/main.db"), std::nullopt);
  // A root reached through a link matches its resolved paths too.
  fs::create_directory_symlink(dir_ / "home", dir_ / "homelink");
  const SensitiveRoots linked(sensitive_root_list((dir_ / "homelink").string(), ""));
  EXPECT_EQ(linked.find(home_ + "/.ssh/id_rsa"), (dir_ / "homelink/.ssh").string());
  // Without a home the home-based roots are absent.
  const auto bare = sensitive_root_list("", "");
  EXPECT_EQ(bare.front(), "/System");
  EXPECT_EQ(absolute_normalized("/a/b/"), "/a/b");
  EXPECT_EQ(absolute_normalized("/"), "/");
}

}  // namespace
}  // namespace hadrel::agent_core
