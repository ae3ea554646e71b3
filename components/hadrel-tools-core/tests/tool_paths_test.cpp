#include <hadrel_tools_core/arg_checks/tool_paths.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include <hadrel_agent_core/sandbox/sandbox_path_policy.hpp>
#include <hadrel_util/ids.hpp>

namespace hadrel::tools_core {
namespace {

namespace fs = std::filesystem;

class ToolPaths : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* base = std::getenv("TOLVANE_TEST_TMP");
    root_ = fs::path(base ? base : fs::temp_directory_path().string()) /
            ("tool-paths-" + util::generate_nanoid(util::kNanoidAlphabet, 10));
    fs::create_directories(root_ / "work" / "sub");
    root_ = fs::canonical(root_);
    sub_ = (root_ / "work" / "sub").string();
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  ToolContext isolated() const {
    ToolContext context;
    context.isolated_write_dir = sub_;
    return context;
  }

  fs::path root_;
  std::string sub_;
};

TEST_F(ToolPaths, SubagentWritesStayInTheirDirectory) {
  const ToolContext context = isolated();
  EXPECT_TRUE(check_subagent_write_isolation(context, sub_ + "/out/a.txt"));
  EXPECT_TRUE(check_subagent_write_isolation(context, sub_));
  EXPECT_TRUE(check_subagent_write_isolation(context, "rel/b.txt"));

  const std::string escape = sub_ + "/../other.txt";
  auto refused = check_subagent_write_isolation(context, escape);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "子代理写隔离：禁止写入 " + escape + "（仅允许 " + sub_ + "）");

  EXPECT_FALSE(check_subagent_write_isolation(context, (root_ / "work" / "subway.txt").string()));
  EXPECT_FALSE(check_subagent_write_isolation(context, "../../x.txt"));

  // A link inside the directory that points out of it does not let writes escape.
  fs::create_symlink(root_ / "work", fs::path(sub_) / "up");
  EXPECT_FALSE(check_subagent_write_isolation(context, sub_ + "/up/new.txt"));

  const ToolContext open;
  EXPECT_TRUE(check_subagent_write_isolation(open, sub_ + "/out/a.txt"));
  EXPECT_TRUE(check_subagent_write_isolation(open, escape));
}

TEST_F(ToolPaths, ResolveToolPathGoesThroughTheSandboxPolicy) {
  ToolContext context;
  context.work_dir = sub_;
  auto policy = std::make_shared<agent_core::SandboxPathPolicy>();
  policy->mode = agent_core::SandboxMode::off;
  policy->workspace_root = sub_;
  context.sandbox = policy;
  EXPECT_EQ(resolve_tool_path(context, "\"a/../b.txt\"", ToolPathMode::read), sub_ + "/b.txt");
  EXPECT_EQ(resolve_tool_path(context, "/tmp/x", ToolPathMode::write), "/tmp/x");

  policy->mode = agent_core::SandboxMode::workspace;
  EXPECT_EQ(resolve_tool_path(context, "b.txt", ToolPathMode::write), sub_ + "/b.txt");
  auto refused = resolve_tool_path(context, "/opt/tolvane-outside/b.txt", ToolPathMode::write);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("沙箱（workspace）：禁止写入工作区以外的路径：")) << refused.error();

  // Without a policy the work directory bounds writes.
  context.sandbox.reset();
  EXPECT_EQ(resolve_tool_path(context, "b.txt", ToolPathMode::write), sub_ + "/b.txt");
  EXPECT_FALSE(resolve_tool_path(context, "/opt/tolvane-outside/b.txt", ToolPathMode::write));
}

}  // namespace
}  // namespace hadrel::tools_core
