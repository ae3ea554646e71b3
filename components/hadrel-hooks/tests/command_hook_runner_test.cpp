#include <hadrel_hooks/command_hook_runner.hpp>

#include <csignal>
#include <cstdlib>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "hooks_test_support.hpp"

namespace hadrel::hooks::hooks_test {
namespace command_hook_runner_test {

using namespace std::chrono_literals;
using CommandHookRunner = ScratchDir;

TEST_F(CommandHookRunner, FeedsInputAndCapturesBothStreams) {
  auto run = hook_run("cat; echo oops >&2; exit 3");
  run.stdin_text = R"({"hook_event_name":"PreToolUse"})";
  auto out = run_hook(std::move(run));
  ASSERT_TRUE(out) << out.error().code << " " << out.error().message;
  EXPECT_EQ(out->stdout_text, R"({"hook_event_name":"PreToolUse"})");
  EXPECT_EQ(out->stderr_text, "oops\n");
  EXPECT_EQ(out->exit_code, 3);
  EXPECT_FALSE(out->stdout_truncated);
  EXPECT_TRUE(std::filesystem::is_directory(path("plugin-data")));
}

TEST_F(CommandHookRunner, KeepsOnlyTheCapAndDrainsTheRest) {
  auto run = hook_run("head -c 100000 /dev/zero | tr '\\0' x");
  run.stdout_cap = 65536;
  auto out = run_hook(std::move(run));
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->stdout_text.size(), 65536u);
  EXPECT_TRUE(out->stdout_truncated);
  EXPECT_EQ(out->exit_code, 0);
}

TEST_F(CommandHookRunner, SignalEndIsMinusOne) {
  auto out = run_hook(hook_run("kill -KILL $$"));
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->exit_code, -1);
}

TEST_F(CommandHookRunner, BlankCommandStartsNothing) {
  auto out = run_hook(hook_run("   "));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), (HookError{"HOOK_COMMAND_INVALID", "插件命令为空"}));
}

TEST_F(CommandHookRunner, InputNobodyReadsFailsTheWrite) {
  auto run = hook_run("exec 0<&-; exit 0");
  run.stdin_text.assign(4 << 20, 'x');
  auto out = run_hook(std::move(run));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().code, "HOOK_STDIN_FAILED");
}

// Waits (bounded) for the process to exit; true when it has or was already gone.
bool process_exits(const std::string& pid_text, std::chrono::milliseconds limit) {
  if (pid_text.empty()) return false;
  const long pidfd = ::syscall(SYS_pidfd_open, std::atoi(pid_text.c_str()), 0);
  if (pidfd < 0) return errno == ESRCH;
  pollfd watch{static_cast<int>(pidfd), POLLIN, 0};
  const int ready = ::poll(&watch, 1, static_cast<int>(limit.count()));
  ::close(static_cast<int>(pidfd));
  return ready == 1;
}

TEST_F(CommandHookRunner, GroupThatIgnoresTermIsKilledAtTheDeadline) {
  const std::string pid_file = path("sleeper.pid");
  auto run = hook_run("trap '' TERM; sleep 30 & echo $! > " + pid_file + "; wait", 300ms);
  run.term_grace = 50ms;
  const auto started = std::chrono::steady_clock::now();
  auto out = run_hook(std::move(run));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), (HookError{"HOOK_TIMEOUT", "插件命令执行超时"}));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  // The grandchild that ignored SIGTERM went with its group.
  std::string pid_text = read_file(pid_file);
  while (!pid_text.empty() && (pid_text.back() == '\n')) pid_text.pop_back();
  EXPECT_TRUE(process_exits(pid_text, 5s)) << pid_text;
}

TEST_F(CommandHookRunner, CancellationEndsTheRun) {
  auto run = hook_run("sleep 30");
  run.cancel.cancel();
  auto out = run_hook(std::move(run));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), (HookError{"HOOK_CANCELLED", "插件命令已取消"}));
}

TEST_F(CommandHookRunner, EnvironmentHoldsNothingOfTheCore) {
  ASSERT_EQ(::setenv("HADREL_TEST_CORE_SECRET", "core-only", 1), 0);
  ASSERT_EQ(::setenv("CODEX_PLUGIN_ROOT", "/wrong", 1), 0);
  ASSERT_EQ(::setenv("HOME", "/home/core", 1), 0);
  auto run = hook_run("env");
  run.extra_env = {{"PLUGIN_EXTRA", "1"}, {"PLUGIN_EXTRA", "2"}};
  auto out = run_hook(std::move(run));
  ASSERT_TRUE(out) << out.error().message;
  const std::string env = "\n" + out->stdout_text;
  EXPECT_EQ(env.find("HADREL_TEST_CORE_SECRET"), std::string::npos);
  EXPECT_EQ(env.find("\nHOME="), std::string::npos);
  EXPECT_NE(env.find("\nCODEX_PLUGIN_ROOT=" + path("plugin") + "\n"), std::string::npos);
  EXPECT_NE(env.find("\nCODEX_PLUGIN_DATA=" + path("plugin-data") + "\n"), std::string::npos);
  EXPECT_NE(env.find("\nPLUGIN_EXTRA=2\n"), std::string::npos);
  // Every variable is one the runner put there (the shell adds PWD itself).
  std::istringstream lines(out->stdout_text);
  for (std::string line; std::getline(lines, line);) {
    const std::string name = line.substr(0, line.find('='));
    const bool allowed = name == "PATH" || name == "TMPDIR" || name == "TEMP" || name == "TMP" ||
                         name == "PWD" || name == "OLDPWD" || name == "SHLVL" || name == "_" ||
                         name == "CODEX_PLUGIN_ROOT" || name == "CODEX_PLUGIN_DATA" || name == "PLUGIN_EXTRA";
    EXPECT_TRUE(allowed) << line;
  }
}

}  // namespace command_hook_runner_test
}  // namespace hadrel::hooks::hooks_test
