#include <hadrel_lib/tools/shell/skill_binding.hpp>

#include <fstream>

#include <gtest/gtest.h>

#include <hadrel_db/main_store_migration.hpp>
#include <hadrel_extensions/skill_roots.hpp>
#include <hadrel_hooks/child_command.hpp>
#include <hadrel_lib/tools/shell/run_command_tool.hpp>
#include <hadrel_repos/settings_values.hpp>
#include <hadrel_runtime/fixed_runtime_resolver.hpp>

#include "shell_test_support.hpp"

namespace hadrel::app::shell_tool {
namespace {

namespace fs = std::filesystem;

class SkillBinding : public test_support::ShellToolTest {
 protected:
  void TearDown() override {
    extensions::set_installed_skills({});
    ShellToolTest::TearDown();
  }
  // A skill directory holding scripts/a.py.
  std::string skill(const fs::path& relative) {
    const fs::path root = dir_ / relative;
    fs::create_directories(root / "scripts");
    std::ofstream(root / "scripts" / "a.py") << "print(1)\n";
    return root.string();
  }
  std::string bind(std::string_view command) { return bind_skill_root(command, work(), context_); }
};

TEST_F(SkillBinding, SkillPathsFindTheirRoot) {
  const std::string root = skill("installed/pdf");
  context_.bound_skill_dirs = {root};
  const std::string script = root + "/scripts/a.py";
  const std::pair<std::string_view, std::string> cases[] = {
      {"python skills/pdf/scripts/a.py --x", "python " + script + " --x"},
      {"python skills\\pdf\\scripts\\a.py", "python " + script},
      {"python SKILLS/pdf/scripts/a.py", "python SKILLS/pdf/scripts/a.py"},  // only "skills/" names the skill
      {"python \"skills/pdf/scripts/a.py\" 'skills/pdf/scripts/a.py'", "python \"" + script + "\" '" + script + "'"},
      {"run --in=x|cat skills/pdf/scripts/a.py;echo", "run --in=x|cat " + script + ";echo"},
      {"A=skills/pdf/scripts/a.py", "A=" + script},
      {"python ./skills/pdf/scripts/a.py", "python ./skills/pdf/scripts/a.py"},
      {"ls skills/pdf", "ls skills/pdf"},
      {"python skills/pdf/scripts/missing.py", "python skills/pdf/scripts/missing.py"},
      {"python skills/other/scripts/a.py", "python skills/other/scripts/a.py"},
  };
  for (const auto& [command, bound] : cases) EXPECT_EQ(bind(command), bound) << command;
}

TEST_F(SkillBinding, WorkDirectoryCopiesAndAmbiguousPathsStay) {
  const std::string one = skill("one/pdf");
  const std::string two = skill("two/pdf");
  context_.bound_skill_dirs = {one, two};
  EXPECT_EQ(bind("python skills/pdf/scripts/a.py"), "python skills/pdf/scripts/a.py");
  context_.bound_skill_dirs = {one};
  fs::create_directories(dir_ / "work" / "skills" / "pdf" / "scripts");
  std::ofstream(dir_ / "work" / "skills" / "pdf" / "scripts" / "a.py") << "";
  EXPECT_EQ(bind("python skills/pdf/scripts/a.py"), "python skills/pdf/scripts/a.py");
}

TEST_F(SkillBinding, RootsWithABlankAreQuotedOnlyOutsideQuotes) {
  const std::string root = skill("my skills/pdf");
  context_.bound_skill_dirs = {root};
  EXPECT_EQ(bind("python skills/pdf/scripts/a.py"), "python \"" + root + "/scripts/a.py\"");
  EXPECT_EQ(bind("python \"skills/pdf/scripts/a.py\""), "python \"" + root + "/scripts/a.py\"");
  EXPECT_EQ(bind("sh {baseDir}/scripts/run.sh $SKILL_ROOT/x ${SKILL_ROOT} %SKILL_ROOT% $env:SKILL_ROOT"),
            "sh \"" + root + "\"/scripts/run.sh " + root + "/x " + root + " " + root + " " + root);
}

TEST_F(SkillBinding, NothingBoundNothingChanges) {
  skill("installed/pdf");
  EXPECT_EQ(bind("python skills/pdf/scripts/a.py {baseDir} $SKILL_ROOT"), "python skills/pdf/scripts/a.py {baseDir} $SKILL_ROOT");
}

class SkillEnvironment : public SkillBinding {
 protected:
  hooks::ChildCommand child_with(std::vector<std::pair<std::string, std::string>> env) {
    hooks::ChildCommand child;
    child.env = std::move(env);
    return child;
  }
  void store_config(std::string_view id, std::string_view config) {
    context_.main_db_path = (dir_ / "hadrel.sqlite").string();
    auto connection = db::migrate_main_store(context_.main_db_path);
    ASSERT_TRUE(connection);
    ASSERT_TRUE(repos::put_setting_value(*connection, "skill_config:" + std::string(id), std::string(config)));
  }
};

TEST_F(SkillEnvironment, SkillVariablesOnTopOfTheManagedRuntimes) {
  const runtime::ScopedRuntimeResolver runtimes({{runtime::RuntimeProgram::python, "/usr/bin/python3"}});
  const std::string root = skill("installed/pdf");
  const std::string other = skill("installed/xlsx");
  extensions::set_installed_skills({{"xlsx-tools", other}, {"pdf-tools", root}});
  context_.bound_skill_dirs = {root, other};
  const std::string long_name(129, 'L');
  store_config("pdf-tools", R"({"API_KEY":"pdf","_Ok":"y","path":"/evil","Home":"/h","1BAD":"v","a-b":"v","EMPTY":"",")" +
                                long_name + R"(":"v"})");
  store_config("xlsx-tools", R"({"API_KEY":"xlsx","XLSX_ONLY":"1"})");
  auto child = child_with({{"PATH", "/usr/bin"}, {"HADREL_STDIO_TOKEN", "t"}, {"HADREL_BROWSER_BIN", "/b"},
                           {"HADREL_STDIO_INTERRUPTED_RUNS", "[]"}});
  apply_skill_environment(child, context_);
  const fs::path data_dir = fs::path(context_.data_dir) / "skill-data" / "pdf-tools";
  EXPECT_EQ(hooks::child_env(child, "SKILL_ROOT"), root);  // the last installed bound skill
  EXPECT_EQ(hooks::child_env(child, "HADREL_SKILL_DATA_DIR"), data_dir.string());
  EXPECT_EQ(hooks::child_env(child, "SKILL_DATA_DIR"), data_dir.string());
  EXPECT_TRUE(fs::is_directory(data_dir));
  EXPECT_EQ(hooks::child_env(child, "API_KEY"), "pdf");  // the sole skill's configuration comes last
  EXPECT_EQ(hooks::child_env(child, "XLSX_ONLY"), "1");
  EXPECT_EQ(hooks::child_env(child, "_Ok"), "y");
  EXPECT_EQ(hooks::child_env(child, "PATH"), "/usr/bin");
  for (std::string_view absent : {"path", "Home", "1BAD", "a-b", "EMPTY", "HADREL_STDIO_TOKEN", "HADREL_BROWSER_BIN",
                                  "HADREL_STDIO_INTERRUPTED_RUNS"}) {
    EXPECT_FALSE(hooks::child_env(child, absent)) << absent;
  }
  EXPECT_FALSE(hooks::child_env(child, long_name));
  EXPECT_EQ(hooks::child_env(child, "PYTHONNOUSERSITE"), "1");
  EXPECT_EQ(hooks::child_env(child, "HADREL_PYTHON_BIN"), "/usr/bin/python3");
}

TEST_F(SkillEnvironment, UnsafeSkillIdGetsNoDataDirectory) {
  const std::string root = skill("installed/pdf");
  extensions::set_installed_skills({{"../pdf", root}});
  context_.bound_skill_dirs = {root};
  auto child = child_with({});
  apply_skill_environment(child, context_);
  EXPECT_EQ(hooks::child_env(child, "SKILL_ROOT"), root);
  EXPECT_FALSE(hooks::child_env(child, "HADREL_SKILL_DATA_DIR"));
  EXPECT_FALSE(hooks::child_env(child, "SKILL_DATA_DIR"));
  EXPECT_FALSE(fs::exists(dir_ / "skill-data"));
}

TEST_F(SkillEnvironment, NoBoundSkillStillDropsTheHostToken) {
  auto child = child_with({{"HADREL_STDIO_TOKEN", "t"}});
  apply_skill_environment(child, context_);
  EXPECT_FALSE(hooks::child_env(child, "SKILL_ROOT"));
  EXPECT_FALSE(hooks::child_env(child, "HADREL_STDIO_TOKEN"));
}

TEST_F(SkillBinding, RunCommandRunsTheBoundSkillsScriptWithItsEnvironment) {
  const std::string root = skill("installed/pdf");
  std::ofstream(fs::path(root) / "scripts" / "where.sh") << "echo \"root=$SKILL_ROOT\"\n";
  context_.bound_skill_dirs = {root};
  auto output = execute_run_command({{"command", "sh skills/pdf/scripts/where.sh && sh $SKILL_ROOT/scripts/where.sh"}},
                                    context_);
  EXPECT_FALSE(output.is_error) << output.text;
  EXPECT_NE(output.text.find("--- segment[0] ---\nroot=" + root + "\n"), std::string::npos) << output.text;
  EXPECT_NE(output.text.find("--- segment[1] ---\nroot=" + root + "\n"), std::string::npos) << output.text;
}

}  // namespace
}  // namespace hadrel::app::shell_tool
