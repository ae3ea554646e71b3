#include <hadrel_lib/tools/shell/command_child.hpp>

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <hadrel_lib/tools/shell/run_command_tool.hpp>
#include <hadrel_runtime/fixed_runtime_resolver.hpp>
#include <hadrel_util/text.hpp>

#include "shell_test_support.hpp"

namespace hadrel::app::shell_tool {
namespace {

namespace fs = std::filesystem;
using runtime::RuntimeProgram;

class CommandChildTest : public test_support::ShellToolTest {
 protected:
  void SetUp() override {
    ShellToolTest::SetUp();
    if (const auto inherited = util::env_var("PYTHONPATH")) saved_python_path_ = *inherited;
    ::unsetenv("PYTHONPATH");
  }
  void TearDown() override {
    if (saved_python_path_) ::setenv("PYTHONPATH", saved_python_path_->c_str(), 1);
    ShellToolTest::TearDown();
  }
  // A stand-in interpreter that reports how it was started.
  fs::path fake_python() {
    const fs::path path = dir_ / "rt" / "python3";
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "#!/bin/sh\necho \"args:$*\"\necho \"nousersite=$PYTHONNOUSERSITE pythonpath=$PYTHONPATH\"\n";
    ::chmod(path.c_str(), 0755);
    return path;
  }
  void touch(const fs::path& relative) {
    fs::create_directories((fs::path(work()) / relative).parent_path());
    std::ofstream(fs::path(work()) / relative) << "";
  }
  std::optional<std::string> saved_python_path_;
};

TEST_F(CommandChildTest, PythonPathOfAManagedStart) {
  touch("pkg/mod.py");
  touch("tools/__init__.py");
  touch("cli.py");
  const fs::path w = work();
  using Args = std::vector<std::string>;
  const std::pair<Args, std::string> cases[] = {
      {{"sub/x.py", "a.py"}, "sub:" + work()},
      {{"-s", "x.py"}, work()},
      {{"-m", "pkg.mod"}, (w / "pkg").string() + ":" + work()},
      {{"-Bm", "tools"}, work()},
      {{"-X", "utf8", "--isolated", "-m", "cli"}, work()},
      {{"-m", "missing"}, work()},
      {{"-m", "../pkg/mod"}, work()},
      {{"-c", "import pkg.mod", "-m", "pkg.mod"}, work()},
      {{"-m"}, work()},
  };
  for (const auto& [args, path] : cases) {
    EXPECT_EQ(managed_python_path(args, w, std::nullopt), path) << ::testing::PrintToString(args);
  }
  EXPECT_EQ(managed_python_path({"lib/run.py"}, w, "/inherited:/more"), "lib:" + work() + ":/inherited:/more");
  EXPECT_EQ(managed_python_path({work() + "/x.py"}, w, std::nullopt), work());
}

TEST_F(CommandChildTest, PlannedOrThroughTheShell) {
  const runtime::ScopedRuntimeResolver runtimes({{RuntimeProgram::python, "/opt/rt/python3"}});
  const CommandChild planned = build_command_child("python -I tools/x.py 2>&1", work(), context_);
  EXPECT_EQ(planned.executor, "managed-python");
  EXPECT_EQ(planned.child.program, "/opt/rt/python3");
  EXPECT_EQ(planned.child.args, (std::vector<std::string>{"-s", "tools/x.py"}));
  EXPECT_EQ(planned.child.cwd, work());
  EXPECT_EQ(hooks::child_env(planned.child, "PYTHONPATH"), "tools:" + work());
  EXPECT_EQ(hooks::child_env(planned.child, "PYTHONNOUSERSITE"), "1");
  const CommandChild shell = build_command_child("pip install x | tail -1", work(), context_);
  EXPECT_EQ(shell.executor, "executor=sh");
  EXPECT_EQ(shell.child.program, "/bin/sh");
  EXPECT_EQ(shell.child.args, (std::vector<std::string>{"-c", "/opt/rt/python3 -m pip install x | tail -1"}));
  EXPECT_FALSE(hooks::child_env(shell.child, "PYTHONPATH"));
}

TEST_F(CommandChildTest, RunCommandStartsTheManagedInterpreterDirectly) {
  const runtime::ScopedRuntimeResolver runtimes({{RuntimeProgram::python, fake_python()}});
  auto output = execute_run_command({{"command", "python -I tools/x.py --n 1"}}, context_);
  EXPECT_FALSE(output.is_error) << output.text;
  EXPECT_NE(output.text.find("stdout:\nargs:-s tools/x.py --n 1\nnousersite=1 pythonpath=tools:" + work() + "\n"),
            std::string::npos)
      << output.text;
  auto piped = execute_run_command({{"command", "pip3 install x | cat"}}, context_);
  EXPECT_NE(piped.text.find("stdout:\nargs:-m pip install x\n"), std::string::npos) << piped.text;
  auto chained = execute_run_command({{"command", "echo a && python3 t.py"}}, context_);
  EXPECT_NE(chained.text.find("exec: executor=and-chain; seg0=executor=sh; seg1=managed-python"), std::string::npos)
      << chained.text;
}

}  // namespace
}  // namespace hadrel::app::shell_tool
