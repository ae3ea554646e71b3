#include <hadrel_hooks/process_sandbox.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "hooks_test_support.hpp"

namespace hadrel::hooks::hooks_test {
namespace process_sandbox_test {

using ProcessSandbox = ScratchDir;

SandboxContext context_for(const ScratchDir& scratch, SandboxProfileKind kind, bool enforce, bool block_net) {
  SandboxContext context;
  context.profile = kind;
  context.work_dir = (scratch.dir_ / "work").string();
  context.app_data_dir = (scratch.dir_ / "appdata").string();
  context.os_enforce = enforce;
  context.block_net = block_net;
  // The scratch tree may itself lie below /tmp: only its own temp folder is a temp root.
  std::filesystem::create_directories(scratch.dir_ / "tmp");
  context.temp_roots = std::vector<std::string>{(scratch.dir_ / "tmp").string()};
  return context;
}

TEST_F(ProcessSandbox, ExportsTheContextWithoutEnforcement) {
  ChildCommand command;
  auto context = context_for(*this, SandboxProfileKind::workspace, false, true);
  auto prepared = prepare_sandboxed_command(command, context);
  EXPECT_EQ(prepared.kind, SandboxPreparation::Kind::ready);
  EXPECT_FALSE(sandbox_enforcement_note(prepared));
  EXPECT_EQ(command.confinement, nullptr);
  EXPECT_EQ(child_env(command, "HADREL_SANDBOX_PROFILE"), "workspace");
  EXPECT_EQ(child_env(command, "HADREL_SANDBOX_WORK_DIR"), context.work_dir);
  EXPECT_EQ(child_env(command, "HADREL_SANDBOX_APP_DATA"), context.app_data_dir);
  EXPECT_EQ(child_env(command, "HADREL_SANDBOX_BLOCK_NET"), "1");
  EXPECT_FALSE(child_env(command, "HADREL_SANDBOX_OS_ENFORCE"));
  EXPECT_EQ(child_env(command, "MPLBACKEND"), "Agg");
  EXPECT_EQ(child_env(command, "MPLCONFIGDIR"), context.work_dir + "/.cache/matplotlib");
  EXPECT_EQ(child_env(command, "XDG_CACHE_HOME"), context.work_dir + "/.cache");
  EXPECT_EQ(child_env(command, "XDG_CONFIG_HOME"), context.work_dir + "/.config");
  EXPECT_EQ(child_env(command, "XDG_DATA_HOME"), context.work_dir + "/.local/share");
}

TEST_F(ProcessSandbox, ProfileOffChangesNothing) {
  ChildCommand command;
  auto context = context_for(*this, SandboxProfileKind::off, true, true);
  auto prepared = prepare_sandboxed_command(command, context);
  EXPECT_EQ(prepared.kind, SandboxPreparation::Kind::ready);
  EXPECT_TRUE(command.env.empty());
  EXPECT_EQ(command.confinement, nullptr);
}

TEST_F(ProcessSandbox, ControlCharacterPathDeniesStrictAndDegradesWorkspace) {
  auto strict = context_for(*this, SandboxProfileKind::strict, true, false);
  strict.work_dir += "\x01";
  ChildCommand strict_command;
  auto denied = prepare_sandboxed_command(strict_command, strict);
  EXPECT_EQ(denied.kind, SandboxPreparation::Kind::denied);
  EXPECT_EQ(denied.reason, "构造 Seatbelt 配置失败：路径含控制字符: " + strict.work_dir);

  auto workspace = context_for(*this, SandboxProfileKind::workspace, true, false);
  workspace.work_dir += "\x01";
  ChildCommand workspace_command;
  auto degraded = prepare_sandboxed_command(workspace_command, workspace);
  EXPECT_EQ(degraded.kind, SandboxPreparation::Kind::degraded);
  EXPECT_EQ(sandbox_enforcement_note(degraded),
            "OS 沙箱降级：构造 Seatbelt 配置失败：路径含控制字符: " + workspace.work_dir);
  EXPECT_EQ(workspace_command.confinement, nullptr);
}

// Where the kernel has no Landlock, the preparation must say it degraded
// instead of claiming enforcement; true when the caller can go on.
bool landlock_or_reported_downgrade(const SandboxContext& context) {
  if (landlock_abi_version() > 0) return true;
  ChildCommand command;
  auto prepared = prepare_sandboxed_command(command, context);
  EXPECT_EQ(prepared.kind, SandboxPreparation::Kind::degraded);
  EXPECT_TRUE(sandbox_enforcement_note(prepared).value_or("").starts_with("OS 沙箱降级："));
  return false;
}

std::expected<CommandHookOutput, HookError> run_sandboxed(const ScratchDir& scratch, std::string command,
                                                          SandboxContext context) {
  auto run = scratch.hook_run(std::move(command));
  run.cwd = context.work_dir;
  run.sandbox = std::move(context);
  return run_hook(std::move(run));
}

TEST_F(ProcessSandbox, WritesOnlyBelowTheWritableRoots) {
  auto context = context_for(*this, SandboxProfileKind::workspace, true, false);
  if (!landlock_or_reported_downgrade(context)) return;
  std::filesystem::create_directories(path("outside"));
  ChildCommand probe;
  EXPECT_EQ(sandbox_enforcement_note(prepare_sandboxed_command(probe, context)), std::string(kSandboxEnforcedNote));

  auto inside = run_sandboxed(*this, "echo ok > " + context.work_dir + "/inside.txt", context);
  ASSERT_TRUE(inside) << inside.error().message;
  EXPECT_EQ(inside->exit_code, 0) << inside->stderr_text;
  EXPECT_EQ(read_file(context.work_dir + "/inside.txt"), "ok\n");

  auto outside = run_sandboxed(*this, "echo no > " + path("outside/outside.txt"), context);
  ASSERT_TRUE(outside) << outside.error().message;
  EXPECT_NE(outside->exit_code, 0);
  EXPECT_FALSE(std::filesystem::exists(path("outside/outside.txt")));

  // Reads stay open in the workspace profile.
  auto read = run_sandboxed(*this, "cat " + context.work_dir + "/inside.txt", context);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->stdout_text, "ok\n");
}

// The process runner starts a prepared command with its confinement entered in the child.
TEST_F(ProcessSandbox, ProcessRunnerEntersTheConfinement) {
  auto context = context_for(*this, SandboxProfileKind::workspace, true, false);
  if (!landlock_or_reported_downgrade(context)) return;
  std::filesystem::create_directories(path("outside"));
  ChildCommand command;
  command.program = "/bin/sh";
  command.args = {"-c", "echo ok > inside.txt; echo no > " + path("outside/outside.txt")};
  command.cwd = context.work_dir;
  command.env = {{"PATH", "/usr/bin:/bin"}};
  ASSERT_EQ(prepare_sandboxed_command(command, context).kind, SandboxPreparation::Kind::ready);
  const util::ProcessCommand runnable = process_command_of(command);
  ASSERT_NE(runnable.child_setup.enter, nullptr);
  auto done = util::run_process(runnable, std::chrono::seconds(20), {}, util::ProcessIo{});
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(read_file(context.work_dir + "/inside.txt"), "ok\n");
  EXPECT_FALSE(std::filesystem::exists(path("outside/outside.txt")));
  EXPECT_NE(done->stderr.find("outside.txt"), std::string::npos);
}

TEST_F(ProcessSandbox, ReadOnlyProfileReadsTheWorkDirButWritesNothingThere) {
  auto context = context_for(*this, SandboxProfileKind::read_only, true, false);
  if (!landlock_or_reported_downgrade(context)) return;
  std::filesystem::create_directories(context.work_dir);
  { std::ofstream(context.work_dir + "/data.txt") << "kept"; }
  std::filesystem::create_directories(path("elsewhere"));
  { std::ofstream(path("elsewhere/private.txt")) << "private"; }

  auto read = run_sandboxed(*this, "cat " + context.work_dir + "/data.txt", context);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->stdout_text, "kept");

  auto write = run_sandboxed(*this, "echo x > " + context.work_dir + "/new.txt", context);
  ASSERT_TRUE(write);
  EXPECT_NE(write->exit_code, 0);
  EXPECT_FALSE(std::filesystem::exists(context.work_dir + "/new.txt"));

  auto foreign = run_sandboxed(*this, "cat " + path("elsewhere/private.txt"), context);
  ASSERT_TRUE(foreign);
  EXPECT_NE(foreign->exit_code, 0);
  EXPECT_EQ(foreign->stdout_text, "");
}

// A loopback listener; connections wait in its backlog.
class LoopbackListener {
 public:
  LoopbackListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~LoopbackListener() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST_F(ProcessSandbox, DenyNetworkRefusesALoopbackConnect) {
  ASSERT_TRUE(std::filesystem::exists("/bin/bash"));
  LoopbackListener listener;
  const std::string connect = "exec /bin/bash -c 'exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(listener.port()) + "'";

  auto open = context_for(*this, SandboxProfileKind::workspace, true, false);
  auto allowed = run_sandboxed(*this, connect, open);
  ASSERT_TRUE(allowed) << allowed.error().message;
  EXPECT_EQ(allowed->exit_code, 0) << allowed->stderr_text;

  auto closed = context_for(*this, SandboxProfileKind::workspace, true, true);
  if (landlock_abi_version() < 4) {
    ChildCommand command;
    EXPECT_EQ(prepare_sandboxed_command(command, closed).kind, SandboxPreparation::Kind::degraded);
    return;
  }
  auto refused = run_sandboxed(*this, connect, closed);
  ASSERT_TRUE(refused) << refused.error().message;
  EXPECT_NE(refused->exit_code, 0);
}

}  // namespace process_sandbox_test
}  // namespace hadrel::hooks::hooks_test
