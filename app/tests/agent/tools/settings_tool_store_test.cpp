// The settings tool over the host settings port on a real main store.
#include <hadrel_lib/agent/tools/settings_tool.hpp>

#include <filesystem>

#include <gtest/gtest.h>

#include <hadrel_lib/settings/settings_port.hpp>
#include <hadrel_repos/settings_values.hpp>

#include "../../settings_store_fixture.hpp"
#include "settings_tool_fakes.hpp"

namespace hadrel::app::agent_tools {
namespace settings_tool_store_test {

using namespace settings_tool_fakes;
namespace fs = std::filesystem;

class SettingsToolStore : public settings_store_fixture::SettingsStoreTest {
 protected:
  void SetUp() override {
    SettingsStoreTest::SetUp();
    if (HasFatalFailure()) return;
    root_ = dir_ / "workspaces";
    caller_.emplace(std::make_shared<settings::HostSettingsPort>(settings::SettingsHost{dir_, root_.string(), core_}));
  }
  void TearDown() override {
    caller_.reset();
    SettingsStoreTest::TearDown();
  }
  RenderedOutput run(json args) {
    args["plane"] = "core";
    return caller_->run(std::move(args));
  }

  fs::path root_;
  std::optional<SettingsToolCaller> caller_;
};

TEST_F(SettingsToolStore, WritesReachTheStoreAndShowInTheSummary) {
  const RenderedOutput out = run({{"action", "set"}, {"patch", {{"language", "en"}, {"checkpointEnabled", false},
                                                                {"permissionMode", "explore"}}}});
  ASSERT_FALSE(out.is_error) << out.head;
  EXPECT_EQ(out.value["values"]["language"], "en");
  EXPECT_EQ(out.value["values"]["checkpointEnabled"], false);
  EXPECT_EQ(repos::get_setting_value(conn(), "permissionMode").value(), std::optional<std::string>("explore"));

  const RenderedOutput seen = run({{"action", "inspect"}, {"keys", {"language", "permissionMode", "defaultWorkDir"}}});
  EXPECT_EQ(seen.value["values"], (json{{"language", "en"}, {"permissionMode", "explore"}, {"defaultWorkDir", root_.string()}}));
}

TEST_F(SettingsToolStore, WorkspacesAreCreatedBelowTheRootAndSelected) {
  const RenderedOutput made = run({{"action", "create_workspace"}, {"name", "项目 A"}});
  ASSERT_FALSE(made.is_error) << made.head;
  EXPECT_TRUE(fs::is_directory(root_ / "项目 A"));
  EXPECT_EQ(made.value["workDir"], (root_ / "项目 A").string());

  // workDir may switch to an existing directory below the root, never out of it.
  fs::create_directories(root_ / "other");
  EXPECT_FALSE(run({{"action", "set"}, {"patch", {{"workDir", (root_ / "other").string()}}}}).is_error);
  EXPECT_EQ(repos::get_setting_value(conn(), "workDir").value(), std::optional<std::string>((root_ / "other").string()));

  const std::string denied = "SETTINGS_WORKDIR_DENIED: workDir 只能切到默认工作空间根下已存在的目录";
  fs::create_directories(dir_ / "outside");
  fs::create_directory_symlink(dir_ / "outside", root_ / "link");
  for (const fs::path& path : {root_ / "missing", dir_ / "outside", root_ / "link", root_ / ".." / "outside"}) {
    EXPECT_EQ(run({{"action", "set"}, {"patch", {{"workDir", path.string()}}}}).head, denied) << path;
  }
}

TEST(SettingsToolRunPort, AContextWithoutAStoreHasNoPort) {
  tools_core::ToolContext context;
  EXPECT_EQ(run_settings_port(context), nullptr);
  context.main_db_path = "/nonexistent-dir/for/sure/hadrel.sqlite";
  auto port = run_settings_port(context);
  ASSERT_NE(port, nullptr);
  EXPECT_FALSE(port->snapshot().has_value());
}

}  // namespace settings_tool_store_test
}  // namespace hadrel::app::agent_tools
