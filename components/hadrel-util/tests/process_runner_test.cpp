#include <hadrel_util/process_runner.hpp>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "scratch_dir.hpp"

#include <hadrel_util/ids.hpp>

namespace hadrel::util {
namespace process_runner_test {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kLongTimeout = 20s;

ProcessCommand shell(std::string script, std::vector<std::string> args = {}) {
  ProcessCommand command;
  command.program = "/bin/sh";
  command.args = {"-c", std::move(script), "sh"};
  command.args.insert(command.args.end(), args.begin(), args.end());
  return command;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A pid the child wrote to `path` followed by a newline; 0 when none came.
pid_t wait_for_pid_file(const fs::path& path) {
  for (int i = 0; i < 500; ++i) {
    std::string text = read_file(path);
    if (!text.empty() && text.back() == '\n') return static_cast<pid_t>(std::stol(text));
    std::this_thread::sleep_for(10ms);
  }
  return 0;
}

// True once `pid` no longer runs (gone, or a zombie waiting for its reaper).
// SIGKILL lands asynchronously, so this waits a little.
bool process_gone(pid_t pid) {
  const fs::path stat = fs::path("/proc") / std::to_string(pid) / "stat";
  for (int i = 0; i < 500; ++i) {
    std::string text = read_file(stat);
    if (text.empty()) return true;
    auto close = text.rfind(')');
    if (close != std::string::npos && close + 2 < text.size()) {
      char state = text[close + 2];
      if (state == 'Z' || state == 'X') return true;
    }
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

class ProcessRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test_support::make_scratch_dir("process-runner");
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  fs::path dir_;
};

TEST_F(ProcessRunnerTest, CapturesBothStreamsAndTheWaitStatus) {
  auto exited = run_process(shell("printf out; printf err >&2; exit 3"), kLongTimeout);
  ASSERT_TRUE(exited.has_value()) << exited.error().message;
  EXPECT_EQ(exited->stdout, "out");
  EXPECT_EQ(exited->stderr, "err");
  ASSERT_TRUE(WIFEXITED(exited->status));
  EXPECT_EQ(WEXITSTATUS(exited->status), 3);

  auto killed = run_process(shell("kill -9 $$"), kLongTimeout);
  ASSERT_TRUE(killed.has_value()) << killed.error().message;
  ASSERT_TRUE(WIFSIGNALED(killed->status));
  EXPECT_EQ(WTERMSIG(killed->status), SIGKILL);
}

TEST_F(ProcessRunnerTest, ArgumentsReachTheProgramVerbatimAndStdinIsEmpty) {
  ProcessCommand command;
  command.program = "printf";  // looked up in PATH
  command.args = {"%s|", "a b", "$(touch pwned)", "; echo x"};
  command.working_dir = dir_;
  auto output = run_process(command, kLongTimeout);
  ASSERT_TRUE(output.has_value()) << output.error().message;
  EXPECT_EQ(output->stdout, "a b|$(touch pwned)|; echo x|");
  EXPECT_FALSE(fs::exists(dir_ / "pwned"));

  // `cat` would wait forever on an inherited terminal or pipe.
  ProcessCommand cat;
  cat.program = "cat";
  auto empty = run_process(cat, kLongTimeout);
  ASSERT_TRUE(empty.has_value()) << empty.error().message;
  EXPECT_EQ(empty->stdout, "");
  EXPECT_EQ(empty->status, 0);
}

TEST_F(ProcessRunnerTest, AppliesEnvironmentAndWorkingDirectory) {
  ::setenv("HADREL_RUNNER_TEST_INHERITED", "kept", 1);
  ::setenv("HADREL_RUNNER_TEST_REMOVED", "present", 1);
  ProcessCommand command = shell(
      "pwd; echo \"${HADREL_RUNNER_TEST_INHERITED-unset}\"; echo \"${HADREL_RUNNER_TEST_REMOVED-unset}\"; "
      "echo \"${HADREL_RUNNER_TEST_SET-unset}\"");
  command.env = {{"HADREL_RUNNER_TEST_REMOVED", std::nullopt}, {"HADREL_RUNNER_TEST_SET", "new value"}};
  command.working_dir = dir_;
  auto inherited = run_process(command, kLongTimeout);
  ASSERT_TRUE(inherited.has_value()) << inherited.error().message;
  EXPECT_EQ(inherited->stdout, fs::canonical(dir_).string() + "\nkept\nunset\nnew value\n");

  command.clear_env = true;
  auto cleared = run_process(command, kLongTimeout);
  ::unsetenv("HADREL_RUNNER_TEST_INHERITED");
  ::unsetenv("HADREL_RUNNER_TEST_REMOVED");
  ASSERT_TRUE(cleared.has_value()) << cleared.error().message;
  EXPECT_EQ(cleared->stdout, fs::canonical(dir_).string() + "\nunset\nunset\nnew value\n");
}

TEST_F(ProcessRunnerTest, SpawnErrorsAreReturnedAsOperatingSystemErrors) {
  for (const char* program : {"/nonexistent/hadrel-no-such-program", "hadrel-no-such-program-in-path"}) {
    ProcessCommand command;
    command.program = program;
    auto result = run_process(command, kLongTimeout);
    ASSERT_FALSE(result.has_value()) << program;
    EXPECT_EQ(result.error().kind, ProcessErrorKind::os) << program;
    EXPECT_EQ(result.error().code, std::errc::no_such_file_or_directory) << program;
  }

  ProcessCommand missing_dir = shell("true");
  missing_dir.working_dir = dir_ / "missing";
  auto result = run_process(missing_dir, kLongTimeout);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, ProcessErrorKind::os);

  ProcessCommand embedded_nul = shell(std::string("echo a\0b", 8));
  auto nul = run_process(embedded_nul, kLongTimeout);
  ASSERT_FALSE(nul.has_value());
  EXPECT_EQ(nul.error().code, std::errc::invalid_argument);
}

TEST_F(ProcessRunnerTest, CapsEachStreamWithTheMarker) {
  struct Case {
    std::size_t bytes;
    bool to_stderr;
    bool truncated;
  };
  const Case cases[] = {
      {4'194'304, false, false}, {4'194'305, false, true}, {5 * 1024 * 1024, false, true},
      {4'194'304, true, false},  {5 * 1024 * 1024, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.bytes << (c.to_stderr ? " on stderr" : " on stdout"));
    std::string script = "head -c \"$1\" /dev/zero";
    if (c.to_stderr) script += " >&2";
    auto result = run_process(shell(script, {std::to_string(c.bytes)}), kLongTimeout);
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(result->status, 0);
    const std::string& captured = c.to_stderr ? result->stderr : result->stdout;
    const std::string& other = c.to_stderr ? result->stdout : result->stderr;
    EXPECT_EQ(other, "");
    ASSERT_EQ(captured.size(), kProcessCaptureCap);
    const std::size_t zeros = c.truncated ? kProcessCaptureCap - kProcessTruncationMarker.size() : kProcessCaptureCap;
    EXPECT_EQ(captured.find_first_not_of('\0'), c.truncated ? zeros : std::string::npos);
    EXPECT_EQ(captured.ends_with(kProcessTruncationMarker), c.truncated);
  }
}

TEST_F(ProcessRunnerTest, ReturnsInvalidUtf8Unchanged) {
  auto result = run_process(shell("printf '\\377\\376abc\\342\\202'"), kLongTimeout);
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(result->stdout, "\xff\xfe" "abc\xe2\x82");
}

TEST_F(ProcessRunnerTest, RefusesBeforeStartingOnOverflowOrCancellation) {
  const fs::path marker = dir_ / "started";
  const ProcessCommand command = shell("touch \"$1\"", {marker.string()});

  auto overflow = run_process(command, std::chrono::nanoseconds::max());
  ASSERT_FALSE(overflow.has_value());
  EXPECT_EQ(overflow.error().kind, ProcessErrorKind::invalid_input);
  EXPECT_EQ(overflow.error().message, "subprocess deadline overflow");

  auto cancelled = run_process(command, kLongTimeout, [] { return true; });
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error().kind, ProcessErrorKind::interrupted);
  EXPECT_EQ(cancelled.error().message, "subprocess cancelled");

  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(ProcessRunnerTest, ZeroTimeoutStartsTheChildAndTimesOutAtOnce) {
  auto result = run_process(shell("exec sleep 30"), 0ns);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, ProcessErrorKind::timed_out);
  EXPECT_EQ(result.error().message, "subprocess timed out (including output drain)");

  // The start is attempted: a missing program fails to spawn rather than time out.
  ProcessCommand missing;
  missing.program = "/nonexistent/hadrel-no-such-program";
  auto spawn_failed = run_process(missing, 0ns);
  ASSERT_FALSE(spawn_failed.has_value());
  EXPECT_EQ(spawn_failed.error().kind, ProcessErrorKind::os);
}

// Every way out leaves no process of the child's group behind.
TEST_F(ProcessRunnerTest, KillsTheWholeGroupOnEveryWayOut) {
  const std::string pid_file = (dir_ / "pid").string();
  struct Case {
    const char* name;
    std::string script;
    std::chrono::milliseconds timeout;
    bool cancel_once_started;
    std::optional<ProcessErrorKind> error;
  };
  const Case cases[] = {
      // The grandchild holds stdout open, so end of file never comes.
      {"background holder", "sleep 30 & echo $! > \"$1\"", 500ms, false, ProcessErrorKind::timed_out},
      {"ignores SIGTERM", "trap '' TERM; echo $$ > \"$1\"; while :; do sleep 1; done", 500ms, false,
       ProcessErrorKind::timed_out},
      {"cancelled", "echo $$ > \"$1\"; exec sleep 30", kLongTimeout, true, ProcessErrorKind::interrupted},
      {"success with leftover", "sleep 30 >/dev/null 2>&1 & echo $! > \"$1\"; echo done", kLongTimeout, false,
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    fs::remove(pid_file, ignored);
    std::function<bool()> cancel;
    if (c.cancel_once_started) cancel = [&pid_file] { return !read_file(pid_file).empty(); };
    auto result = run_process(shell(c.script, {pid_file}), c.timeout, cancel);
    if (c.error) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().kind, *c.error);
    } else {
      ASSERT_TRUE(result.has_value()) << result.error().message;
      EXPECT_EQ(result->stdout, "done\n");
    }
    pid_t pid = wait_for_pid_file(pid_file);
    ASSERT_NE(pid, 0);
    EXPECT_TRUE(process_gone(pid));
  }
}

TEST_F(ProcessRunnerTest, ExceptionFromACheckStillKillsTheChild) {
  const std::string pid_file = (dir_ / "pid").string();
  auto throw_once_started = [&pid_file]() -> bool {
    if (!read_file(pid_file).empty()) throw std::runtime_error("check failed");
    return false;
  };
  EXPECT_THROW((void)run_process(shell("echo $$ > \"$1\"; exec sleep 30", {pid_file}), kLongTimeout,
                                 throw_once_started),
               std::runtime_error);
  pid_t pid = wait_for_pid_file(pid_file);
  ASSERT_NE(pid, 0);
  EXPECT_TRUE(process_gone(pid));
}

TEST_F(ProcessRunnerTest, ReadinessCheckDecidesCompletionAfterExit) {
  // A failing child completes at once with what it wrote.
  auto failed = run_process(shell("echo partial; exit 1"), kLongTimeout, {}, [] { return false; });
  ASSERT_TRUE(failed.has_value()) << failed.error().message;
  EXPECT_EQ(WEXITSTATUS(failed->status), 1);
  EXPECT_EQ(failed->stdout, "partial\n");

  // A successful child waits for readiness, and then end of file is not awaited.
  const std::string pid_file = (dir_ / "pid").string();
  int polls = 0;
  auto ready = run_process(shell("sleep 30 & echo $! > \"$1\"; echo ok", {pid_file}), kLongTimeout, {},
                           [&polls] { return ++polls == 3; });
  ASSERT_TRUE(ready.has_value()) << ready.error().message;
  EXPECT_EQ(ready->status, 0);
  EXPECT_EQ(polls, 3);
  pid_t holder = wait_for_pid_file(pid_file);
  ASSERT_NE(holder, 0);
  EXPECT_TRUE(process_gone(holder));

  // Never ready: the deadline ends it.
  auto never = run_process(shell("exit 0"), 200ms, {}, [] { return false; });
  ASSERT_FALSE(never.has_value());
  EXPECT_EQ(never.error().kind, ProcessErrorKind::timed_out);

  // Cancellation is still honoured while waiting for readiness.
  bool cancel = false;
  auto cancelled = run_process(
      shell("exit 0"), kLongTimeout, [&cancel] { return cancel; },
      [&cancel] {
        cancel = true;
        return false;
      });
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error().kind, ProcessErrorKind::interrupted);
}


TEST_F(ProcessRunnerTest, StreamsEveryChunkAndKeepsOnlyTheCap) {
  std::string streamed_out;
  std::string streamed_err;
  ProcessIo io;
  io.read_size = 2048;
  io.capture_cap = 0;
  io.on_output = [&](ProcessStream stream, std::string_view chunk) {
    EXPECT_LE(chunk.size(), 2048u);
    (stream == ProcessStream::out ? streamed_out : streamed_err).append(chunk);
  };
  auto done = run_process(shell("head -c 100000 /dev/zero | tr '\\0' a; printf err >&2"), kLongTimeout, {}, io);
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(streamed_out, std::string(100000, 'a'));
  EXPECT_EQ(streamed_err, "err");
  EXPECT_TRUE(done->stdout.empty());
  EXPECT_TRUE(done->drained);
}

TEST_F(ProcessRunnerTest, ExitDrainGraceReturnsWhileADescendantHoldsThePipe) {
  const fs::path pid_file = dir_ / "grandchild.pid";
  ProcessIo io;
  io.exit_drain_grace = 50ms;
  // The grandchild keeps stdout open long after the shell exited.
  auto done = run_process(shell("sleep 30 & echo $! > \"$1\"; echo started", {pid_file.string()}), kLongTimeout, {}, io);
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_FALSE(done->drained);
  EXPECT_EQ(done->stdout, "started\n");
  const pid_t grandchild = wait_for_pid_file(pid_file);
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(process_gone(grandchild));
}

int refuse_in_child(const void*) noexcept { return EPERM; }

// Creates the file named by `state`: proof that the setup ran in the child.
int note_in_child(const void* state) noexcept {
  const int fd = ::open(static_cast<const char*>(state), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  ::close(fd);
  return 0;
}

TEST_F(ProcessRunnerTest, ChildSetupRunsBetweenForkAndExec) {
  ProcessCommand command = shell("test -e entered && pwd");
  command.program = "sh";
  command.working_dir = dir_;
  auto marker = std::make_shared<const std::string>((dir_ / "entered").string());
  command.child_setup = ChildSetup{note_in_child, std::shared_ptr<const void>(marker, marker->c_str())};
  auto done = run_process(command, kLongTimeout, {}, ProcessIo{});
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(done->stdout, dir_.string() + "\n");

  command.child_setup = ChildSetup{refuse_in_child, nullptr};
  auto refused = run_process(command, kLongTimeout, {}, ProcessIo{});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ProcessErrorKind::os);
  EXPECT_EQ(refused.error().code, std::error_code(EPERM, std::generic_category()));
}

}  // namespace process_runner_test
}  // namespace hadrel::util
