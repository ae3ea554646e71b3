#include <hadrel_lib/tools/shell/dependency_repair.hpp>

#include <fstream>

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <hadrel_lib/tools/shell/run_command_tool.hpp>
#include <hadrel_util/process_runner.hpp>

#include "fake_managed_runtimes.hpp"
#include "shell_test_support.hpp"

namespace hadrel::app::shell_tool {
namespace {

using Kind = DependencyRepairOutcome::Kind;

// The installer is a script in place of the managed interpreter: it records
// its arguments, prints `stderr_text` and exits with `code`; nothing reaches a
// package index.
class DependencyRepair : public test_support::ShellToolTest {
 protected:
  void SetUp() override {
    ShellToolTest::SetUp();
    install_python(0, "");
  }

  // `managed`: the interpreter is the managed runtime's; otherwise only the system's.
  void install_python(int code, std::string_view stderr_text, bool managed = true) {
    python_ = dir_ / "fake-python";
    std::ofstream script(python_);
    script << "#!/bin/sh\necho \"$@\" >> '" << (dir_ / "installs.log").string() << "'\n";
    script << "touch '" << (dir_ / "installed").string() << "'\n";
    if (!stderr_text.empty()) script << "echo '" << stderr_text << "' >&2\n";
    script << "exit " << code << "\n";
    script.close();
    ::chmod(python_.c_str(), 0755);
    runtimes_.resolve_nothing();
    runtimes_.resolve(managed ? runtime::RuntimeProgram::managed_python : runtime::RuntimeProgram::python, python_);
  }

  std::string installs() const {
    std::ifstream in(dir_ / "installs.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::optional<DependencyRepairOutcome> attempt(std::string_view command, std::string_view failure) {
    return attempt_dependency_install(command, failure, work(), Clock::now() + std::chrono::seconds(30));
  }

  // A command that fails with a missing cv2 until the installer has run.
  void write_checker(std::size_t padding = 0) {
    std::ofstream script(dir_ / "work" / "check.sh");
    script << "if [ -f '" << (dir_ / "installed").string() << "' ]; then echo ok; exit 0; fi\n";
    if (padding > 0) script << "head -c " << padding << " /dev/zero | tr '\\0' 'x'\n";
    script << "echo \"ModuleNotFoundError: No module named 'cv2'\" >&2\nexit 1\n";
  }

  test_support::ScopedFakeRuntimes runtimes_;
  std::filesystem::path python_;
};

TEST_F(DependencyRepair, WhatTheFailureLeadsTo) {
  std::filesystem::create_directories(dir_ / "work" / "scripts");
  std::ofstream(dir_ / "work" / "scripts" / "my_helpers.py") << "";
  struct Case {
    std::string_view command;
    std::string_view failure;
    Kind kind;
    std::string_view note_part;
    std::string_view installed;  // the installer's arguments, empty: it did not run
  };
  const Case cases[] = {
      {"python x.py", "Traceback\nModuleNotFoundError: No module named 'cv2'", Kind::installed,
       "[auto-deps] 已向托管 Python 安装 `opencv-python`（import `cv2`）；落盘 runtimes/python。", "-m pip install opencv-python"},
      {"python x.py", "No module named 'requests.adapters'", Kind::installed, "`requests`", "-m pip install requests"},
      {"python x.py", "No module named pkg_resources.", Kind::installed, "`setuptools`", "-m pip install setuptools"},
      {"python scripts/run.py", "No module named 'my_helpers'", Kind::note_only, "按本地模块处理，不会从 PyPI 安装", ""},
      // Outside the known-module table nothing is installed unasked.
      {"python x.py", "No module named 'my_helpers'", Kind::note_only,
       "[auto-deps] `my_helpers` 不在自动补装清单内，未自动安装。若确需 `my-helpers`，请显式运行 `python -m pip install my-helpers`", ""},
      {"python x.py", "No module named 'pptx'", Kind::note_only,
       "PPTX dependencies must be prepared with use_skill office-pptx and its verified lock.", ""},
      {"node x.js", "Error: Cannot find module '@scope/pkg/sub'", Kind::note_only, "`npm install -g @scope/pkg`", ""},
      {"node x.js", "Error: Cannot find module './lib/util'", Kind::nothing, "", ""},
      {"/usr/local/bin/python3 x.py", "No module named 'cv2'", Kind::nothing, "", ""},
      {"python x.py", "No module named 'a-b'", Kind::nothing, "", ""},
      {"python x.py", "SyntaxError: invalid syntax", Kind::nothing, "", ""},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(dir_ / "installs.log");
    const auto outcome = attempt(c.command, c.failure);
    ASSERT_TRUE(outcome) << c.failure;
    EXPECT_EQ(outcome->kind, c.kind) << c.failure;
    EXPECT_NE(outcome->note.find(c.note_part), std::string::npos) << c.failure << "\n" << outcome->note;
    if (c.installed.empty()) {
      EXPECT_EQ(installs(), "") << c.failure;
    } else {
      EXPECT_EQ(installs(), std::string(c.installed) + "\n") << c.failure;
    }
  }
}

TEST_F(DependencyRepair, InstallFailures) {
  install_python(1, "ERROR: no matching distribution");
  auto failed = attempt("python x.py", "No module named 'yaml'");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->kind, Kind::failed);
  EXPECT_EQ(failed->note, "[auto-deps] 尝试 pip 安装 `pyyaml` 失败：ERROR: no matching distribution。");
  // A system interpreter is never installed into.
  install_python(0, "", false);
  auto system = attempt("python x.py", "No module named 'yaml'");
  ASSERT_TRUE(system);
  EXPECT_EQ(system->note, "[auto-deps] 尝试 pip 安装 `pyyaml` 失败：未找到托管 Python。");
  EXPECT_EQ(installs(), "-m pip install pyyaml\n");
  runtimes_.resolve_nothing();
  EXPECT_EQ(attempt("python x.py", "No module named 'yaml'")->note, "[auto-deps] 尝试 pip 安装 `pyyaml` 失败：未找到托管 Python。");
}

TEST_F(DependencyRepair, InstallerTimeOuts) {
  util::ProcessCommand slow;
  slow.program = "/bin/sh";
  slow.args = {"-c", "exec sleep 30"};
  const auto far = Clock::now() + std::chrono::seconds(30);
  const InstallRun own = run_install_command(slow, "pip", std::chrono::milliseconds(100), far);
  EXPECT_EQ(own.kind, InstallRun::Kind::failed);
  EXPECT_EQ(own.failure, "pip install 超时；安装结果未知");
  const InstallRun outer =
      run_install_command(slow, "npm", std::chrono::seconds(30), Clock::now() + std::chrono::milliseconds(100));
  EXPECT_EQ(outer.kind, InstallRun::Kind::attempt_deadline);
  util::ProcessCommand missing;
  missing.program = (dir_ / "no-such-installer").string();
  const InstallRun spawn = run_install_command(missing, "pip", std::chrono::seconds(5), far);
  EXPECT_EQ(spawn.kind, InstallRun::Kind::failed);
  EXPECT_TRUE(spawn.failure.starts_with("pip spawn: ")) << spawn.failure;
}

TEST_F(DependencyRepair, Helpers) {
  EXPECT_EQ(known_module_package("PIL"), "pillow");
  EXPECT_EQ(known_module_package("pil"), std::nullopt);
  for (std::string_view ok : {"a", "pkg==1.0", "@scope/pkg", "x[y]"}) {
    EXPECT_EQ(is_installable_package_name(ok), ok != "x[y]") << ok;
  }
  for (std::string_view bad : {"", "git+https://x", "file:/x", "http://x", "a b", "a;b"}) {
    EXPECT_FALSE(is_installable_package_name(bad)) << bad;
  }
  EXPECT_FALSE(is_installable_package_name(std::string(129, 'a')));
  std::filesystem::create_directories(dir_ / "m" / "pkg" / "sub");
  std::ofstream(dir_ / "m" / "pkg" / "__init__.py") << "";
  std::ofstream(dir_ / "m" / "pkg" / "sub" / "leaf.py") << "";
  EXPECT_EQ(find_local_module(dir_ / "m", "pkg"), dir_ / "m");
  EXPECT_EQ(find_local_module(dir_ / "m", "pkg.sub.leaf"), dir_ / "m" / "pkg" / "sub");
  EXPECT_EQ(find_local_module(dir_ / "m", "../m/pkg"), std::nullopt);
  EXPECT_EQ(find_local_module(dir_ / "m", ""), std::nullopt);
}

TEST_F(DependencyRepair, BudgetEnvelopes) {
  struct Case {
    RepairBudgetPhase phase;
    std::string_view name;
    std::string_view state;
    std::string_view retry;
  };
  const Case cases[] = {{RepairBudgetPhase::before_repair, "before_repair", "not_started", "runtime_repaired"},
                        {RepairBudgetPhase::repairing, "repairing", "unknown", "runtime_repaired"},
                        {RepairBudgetPhase::before_retry, "before_retry", "installed", "new_invocation"}};
  for (const Case& c : cases) {
    const auto output = dependency_budget_exhausted_output("first", c.phase);
    EXPECT_TRUE(output.is_error);
    const auto json = nlohmann::json::parse(output.text);
    EXPECT_EQ(json["code"], "MANAGED_DEPENDENCY_BUDGET_EXHAUSTED");
    EXPECT_EQ(json["phase"], c.name);
    EXPECT_EQ(json["repairState"], c.state);
    EXPECT_EQ(json["retryCondition"], c.retry);
    EXPECT_EQ(json["budgetExhausted"], true);
    EXPECT_EQ(json["executionStarted"], true);
    EXPECT_EQ(json["statusTool"], "runtime_status");
    EXPECT_TRUE(json["message"].get<std::string>().starts_with("first\n\n[auto-deps] 总 deadline 已耗尽，已停止隐藏补装/重试；首次执行结果保留。"));
  }
  ShellCall call;
  call.context = &context_;
  const auto late = repair_managed_dependency({"X", "", "No module named 'cv2'", "python x.py", work(),
                                               Clock::now() - std::chrono::seconds(1), std::nullopt, &call});
  ASSERT_TRUE(late);
  EXPECT_EQ(nlohmann::json::parse(late->text)["phase"], "before_repair");
  EXPECT_EQ(installs(), "");
}

TEST_F(DependencyRepair, RepairedAndRunAgainThroughTheTool) {
  write_checker();
  const auto output = execute_run_command({{"command", "sh check.sh"}}, context_);
  EXPECT_FALSE(output.is_error) << output.text;
  EXPECT_EQ(output.text,
            "(exit 0)\n[exit code: 0]\n[exitCodeScope: process]\n"
            "[auto-deps] 已向托管 Python 安装 `opencv-python`（import `cv2`）；落盘 runtimes/python。\n"
            "[auto-deps] 已自动重试原命令一次。\nexec(first): executor=sh\nexec(retry): executor=sh\nstdout:\nok\n");
  EXPECT_EQ(installs(), "-m pip install opencv-python\n");
}

TEST_F(DependencyRepair, FailedInstallKeepsTheFirstRun) {
  install_python(1, "network down");
  write_checker();
  const auto output = execute_run_command({{"command", "sh check.sh"}}, context_);
  ASSERT_TRUE(output.is_error);
  const auto json = nlohmann::json::parse(output.text);
  EXPECT_EQ(json["code"], "MANAGED_DEPENDENCY_REPAIR_FAILED");
  EXPECT_EQ(json["retryCondition"], "runtime_repaired");
  const std::string message = json["message"];
  EXPECT_TRUE(message.starts_with("(exit 1)\n[exit code: 1]")) << message;
  EXPECT_NE(message.find("No module named 'cv2'"), std::string::npos);
  EXPECT_NE(message.find("\n\n[auto-deps] 尝试 pip 安装 `opencv-python` 失败：network down。\n托管依赖补装失败；"), std::string::npos);
  // The full report of the first run stays with the answer.
  ASSERT_TRUE(output.extra_text);
  EXPECT_NE(output.extra_text->find("No module named 'cv2'"), std::string::npos);
}

TEST_F(DependencyRepair, LongFirstOutputIsNotRunAgain) {
  struct Case {
    std::size_t padding;
    bool rerun;
  };
  // stdout "x"*n plus the 51-byte error line and its line feed.
  const std::size_t error_line = std::string_view("ModuleNotFoundError: No module named 'cv2'\n").size();
  for (const Case c : {Case{16'385 - error_line, false}, Case{16'384 - error_line, true}}) {
    std::filesystem::remove(dir_ / "installed");
    write_checker(c.padding);
    const auto output = execute_run_command({{"command", "sh check.sh"}}, context_);
    EXPECT_EQ(output.text.find("已自动重试原命令一次") != std::string::npos, c.rerun) << c.padding;
    EXPECT_EQ(output.text.ends_with("[auto-deps] 首次失败输出较长，已装依赖但未自动重试（避免重跑长任务）。请再执行一次命令。"), !c.rerun);
  }
}

}  // namespace
}  // namespace hadrel::app::shell_tool
