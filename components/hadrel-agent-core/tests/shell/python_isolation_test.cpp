#include <hadrel_agent_core/shell/python_isolation.hpp>

#include <fstream>

#include <gtest/gtest.h>

#include <hadrel_runtime/fixed_runtime_resolver.hpp>

#include "../scratch_dir.hpp"

namespace hadrel::agent_core {
namespace {

using runtime::RuntimeProgram;
using Args = std::vector<std::string>;

TEST(PythonIsolation, FlagClusters) {
  struct Case {
    std::string_view arg;
    std::optional<IsolatedCluster> cluster;
  };
  const Case cases[] = {
      {"-I", IsolatedCluster{"-s", false}},   {"-IE", IsolatedCluster{"-s", false}},
      {"-Bu", IsolatedCluster{"-Bu", false}}, {"-sI", IsolatedCluster{"-s", false}},
      {"-IEc", IsolatedCluster{"-sc", true}}, {"-Ic", IsolatedCluster{"-sc", true}},
      {"-BEm", IsolatedCluster{"-sBm", true}}, {"-c", IsolatedCluster{"-c", true}},
      {"-", std::nullopt},                     {"--isolated", std::nullopt},
      {"-X=utf8", std::nullopt},               {"x.py", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto cluster = isolate_python_flag_cluster(c.arg);
    ASSERT_EQ(cluster.has_value(), c.cluster.has_value()) << c.arg;
    if (!cluster) continue;
    EXPECT_EQ(cluster->arg, c.cluster->arg) << c.arg;
    EXPECT_EQ(cluster->ends_options, c.cluster->ends_options) << c.arg;
  }
}

TEST(PythonIsolation, ArgumentLists) {
  const std::pair<Args, Args> cases[] = {
      {{"-I", "-c", "import sys"}, {"-s", "-c", "import sys"}},
      {{"-E", "-s", "x.py"}, {"-s", "-s", "x.py"}},
      {{"-sE", "x.py"}, {"-s", "x.py"}},
      {{"--isolated", "-s", "x.py"}, {"-s", "-s", "x.py"}},
      {{"-s", "--isolated", "x.py"}, {"-s", "x.py"}},
      {{"-W", "ignore", "-I", "x.py"}, {"-W", "ignore", "-s", "x.py"}},
      {{"--version", "-I", "x.py"}, {"--version", "-I", "x.py"}},
      {{"-Im", "mod", "-I"}, {"-sm", "mod", "-I"}},
      {{"x.py", "-I"}, {"x.py", "-I"}},
      {{"-X"}, {"-X"}},
      {{}, {}},
  };
  for (const auto& [args, expected] : cases) EXPECT_EQ(isolate_python_args(args), expected) << ::testing::PrintToString(args);
}

TEST(PythonIsolation, ShellText) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"python -I x.py", "python -s x.py"},
      {"echo python -I", "echo python -s"},
      {"\"python\" -I x.py", "\"python\" -s x.py"},
      {"python \"-I\" x.py", "python -s x.py"},
      {"python \"-B\" x.py", "python \"-B\" x.py"},
      {"python3.12 --isolated -W error -E x.py", "python3.12 -s -W error -s x.py"},
      {"python -c 'print(1)' -I", "python -c 'print(1)' -I"},
      {"python -Ic 'x' && python3 -E y.py", "python -sc 'x' && python3 -s y.py"},
      {"python --version -I", "python --version -I"},
      {"/opt/py/bin/PYTHON.EXE -I a.py; node -I", "/opt/py/bin/PYTHON.EXE -s a.py; node -I"},
      {"python -I 'open", "python -s 'open"},
      {"py -E|python -I", "py -s|python -s"},
      {"pythonx -I", "pythonx -I"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(isolate_python_flags(text), expected) << text;
}

TEST(PythonIsolation, ShellWords) {
  struct Case {
    std::string_view text;
    std::optional<std::pair<std::string, std::size_t>> word;
  };
  const Case cases[] = {
      {"abc def", std::pair{std::string("abc"), 3}},
      {"a'b c'\"d\\\"e\" rest", std::pair{std::string("ab cd\"e"), 12}},
      {"\"\"", std::pair{std::string(""), 2}},
      {"x\\y;z", std::pair{std::string("x\\y"), 3}},
      {"\"a\\nb\"", std::pair{std::string("a\\nb"), 6}},
      {"|x", std::nullopt},
      {"", std::nullopt},
      {"'open", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto word = next_shell_word(c.text);
    ASSERT_EQ(word.has_value(), c.word.has_value()) << c.text;
    if (!word) continue;
    EXPECT_EQ(word->word, c.word->first) << c.text;
    EXPECT_EQ(word->consumed, c.word->second) << c.text;
  }
}

TEST(PythonIsolation, ScriptDirectory) {
  const std::pair<std::string_view, std::optional<std::string>> cases[] = {
      {"python scripts/run.py --x", "scripts"},
      {"python run.py", std::nullopt},
      {"python 'my dir/a.PY'", "my dir"},
      {"cd w && python -X utf8 --out=a/b.py tools/x.py", "tools"},
      {"python -m tool", std::nullopt},
      {"python 'open/x.py", std::nullopt},
  };
  for (const auto& [command, dir] : cases) EXPECT_EQ(python_script_dir(command), dir) << command;
}

TEST(PythonIsolation, PythonProgramNames) {
  for (std::string_view name : {"py", "python", "python3", "python3.11", "python3.1.2"}) {
    EXPECT_TRUE(is_python_program_name(name)) << name;
  }
  for (std::string_view name : {"python3.", "python2", "python3.x", "pythonw", "PYTHON", ""}) {
    EXPECT_FALSE(is_python_program_name(name)) << name;
  }
}

class ManagedPlans : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test_support::make_scratch_dir("managed-plans");
    std::filesystem::create_directories(dir_ / "node");
    std::ofstream(dir_ / "node" / "node") << "";
    std::ofstream(dir_ / "node" / "npm") << "";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(ManagedPlans, PlansByProgramName) {
  const runtime::ScopedRuntimeResolver resolver({{RuntimeProgram::python, "/rt/python3"},
                                                 {RuntimeProgram::node, dir_ / "node" / "node"},
                                                 {RuntimeProgram::uv, "/rt/uv"},
                                                 {RuntimeProgram::ffprobe, "/rt/ffprobe"},
                                                 {RuntimeProgram::headless_shell, "/rt/shell"}});
  struct Case {
    std::string_view command;
    std::optional<ManagedExecPlan> plan;
  };
  const Case cases[] = {
      {"python -I -c 'print(1)'", ManagedExecPlan{"/rt/python3", {"-s", "-c", "print(1)"}, "managed-python"}},
      {"PYTHON3.EXE x.py", ManagedExecPlan{"/rt/python3", {"x.py"}, "managed-python"}},
      {"Python.cmd x.py", ManagedExecPlan{"/rt/python3", {"x.py"}, "managed-python"}},
      {"python3.12 -E x.py", ManagedExecPlan{"/rt/python3", {"-s", "x.py"}, "managed-python"}},
      {"uv pip list", ManagedExecPlan{"/rt/uv", {"pip", "list"}, "managed-uv"}},
      {"nodejs a.js", ManagedExecPlan{dir_ / "node" / "node", {"a.js"}, "managed-node"}},
      {"npm -v", ManagedExecPlan{dir_ / "node" / "npm", {"-v"}, "managed-npm"}},
      {"ffprobe -i a.mp4", ManagedExecPlan{"/rt/ffprobe", {"-i", "a.mp4"}, "managed-ffmpeg"}},
      {"chrome-headless-shell --version", ManagedExecPlan{"/rt/shell", {"--version"}, "managed-chromium"}},
      {"npx serve", std::nullopt},  // no npx beside node
      {"python3. x.py", std::nullopt},
      {"ffmpeg -i a b", std::nullopt},  // does not resolve
      {"pandoc a.md", std::nullopt},
      {"pip3.exe install x", std::nullopt},  // pip runs only under a managed interpreter
      {"pip.cmd install x", std::nullopt},
      {"./python x.py", std::nullopt},
      {"/usr/bin/node a.js", std::nullopt},
      {"C:\\Python\\python.exe x.py", std::nullopt},
      {"python x.py > out.txt", std::nullopt},
      {"git status", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(managed_exec_plan(c.command), c.plan) << c.command;
}

TEST_F(ManagedPlans, ManagedInterpreterRunsPipAndComesFirst) {
  const runtime::ScopedRuntimeResolver resolver(
      {{RuntimeProgram::managed_python, "/managed/python3"}, {RuntimeProgram::python, "/usr/bin/python3"}});
  EXPECT_EQ(managed_exec_plan("pip3.exe install x"),
            (ManagedExecPlan{"/managed/python3", {"-m", "pip", "install", "x"}, "managed-python-pip"}));
  EXPECT_EQ(managed_exec_plan("python x.py"), (ManagedExecPlan{"/managed/python3", {"x.py"}, "managed-python"}));
  EXPECT_EQ(resolve_runtime_executable("py"), std::filesystem::path("/managed/python3"));
  EXPECT_EQ(resolve_runtime_executable("Python"), std::nullopt);
  EXPECT_EQ(resolve_runtime_executable("chromium"), std::nullopt);
}

}  // namespace
}  // namespace hadrel::agent_core
