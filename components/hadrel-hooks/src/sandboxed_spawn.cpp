#include <hadrel_hooks/sandboxed_spawn.hpp>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "confinement.hpp"

namespace hadrel::hooks {
namespace spawn_detail {

// What the child reports through its error pipe when it cannot exec.
enum class ChildStage : int { confinement = 1, working_dir = 2, exec = 3, pipes = 4 };

struct ChildFailure {
  int stage;
  int error;
};

[[noreturn]] void fail_in_child(int report_fd, ChildStage stage, int error) noexcept {
  const ChildFailure failure{static_cast<int>(stage), error};
  ssize_t ignored = ::write(report_fd, &failure, sizeof failure);
  (void)ignored;
  ::_exit(127);
}

std::string describe_failure(const ChildFailure& failure) {
  switch (static_cast<ChildStage>(failure.stage)) {
    case ChildStage::confinement:
      return fmt::format("landlock_restrict_self 返回 {}（{}）", failure.error, std::strerror(failure.error));
    case ChildStage::working_dir:
      return fmt::format("无法进入工作目录：{}", std::strerror(failure.error));
    case ChildStage::exec:
      return fmt::format("无法执行程序：{}", std::strerror(failure.error));
    case ChildStage::pipes:
      return fmt::format("无法连接子进程管道：{}", std::strerror(failure.error));
  }
  return std::strerror(failure.error);
}

struct Pipe {
  util::UniqueFd read;
  util::UniqueFd write;
};

std::expected<Pipe, int> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno);
  return Pipe{util::UniqueFd(fds[0]), util::UniqueFd(fds[1])};
}

// Blocks until the child has died; only for a child that was just killed.
void reap_in_background(pid_t pid) {
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

}  // namespace spawn_detail

SpawnedChild::SpawnedChild(pid_t pid, util::UniqueFd pidfd, util::UniqueFd in, util::UniqueFd out,
                           util::UniqueFd err) noexcept
    : pid_(pid), pidfd_(std::move(pidfd)), stdin_(std::move(in)), stdout_(std::move(out)), stderr_(std::move(err)) {}

SpawnedChild::SpawnedChild(SpawnedChild&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      reaped_(std::exchange(other.reaped_, false)),
      pidfd_(std::move(other.pidfd_)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)) {}

SpawnedChild& SpawnedChild::operator=(SpawnedChild&& other) noexcept {
  if (this != &other) {
    release();
    pid_ = std::exchange(other.pid_, -1);
    reaped_ = std::exchange(other.reaped_, false);
    pidfd_ = std::move(other.pidfd_);
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
  }
  return *this;
}

SpawnedChild::~SpawnedChild() { release(); }

void SpawnedChild::release() noexcept {
  if (pid_ <= 0) return;
  // The group may outlive its leader (a background grandchild): end it either way.
  ::kill(-pid_, SIGKILL);
  if (!reaped_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == 0) spawn_detail::reap_in_background(pid_);
  }
  pid_ = -1;
  reaped_ = false;
}

SpawnedChild::ReapState SpawnedChild::try_reap() noexcept {
  ReapState state;
  if (reaped_) {
    state.error = ECHILD;
    return state;
  }
  int status = 0;
  pid_t got = 0;
  do {
    got = ::waitpid(pid_, &status, WNOHANG);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    state.error = errno;
    return state;
  }
  if (got == 0) return state;
  reaped_ = true;
  state.exited = true;
  state.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return state;
}

void SpawnedChild::signal_group(int signal) const noexcept {
  if (pid_ > 0) ::kill(-pid_, signal);
}

std::expected<SpawnedChild, std::string> spawn_child(const ChildCommand& command) {
  using namespace spawn_detail;
  // Everything the child touches is built before the fork.
  std::vector<std::string> arg_texts;
  arg_texts.reserve(command.args.size() + 1);
  arg_texts.push_back(command.program);
  arg_texts.insert(arg_texts.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv;
  for (auto& text : arg_texts) argv.push_back(text.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_texts;
  for (const auto& [name, value] : command.env) env_texts.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& text : env_texts) envp.push_back(text.data());
  envp.push_back(nullptr);
  const char* cwd = command.cwd.empty() ? nullptr : command.cwd.c_str();
  const Confinement* confinement = command.confinement.get();

  auto in = make_pipe();
  auto out = make_pipe();
  auto err = make_pipe();
  auto report = make_pipe();
  for (const auto* pipe : {&in, &out, &err, &report}) {
    if (!*pipe) return std::unexpected(fmt::format("创建管道失败：{}", std::strerror(pipe->error())));
  }

  const pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(fmt::format("fork 失败：{}", std::strerror(errno)));
  if (pid == 0) {
    // Child: async-signal-safe calls only from here to execve.
    const int report_fd = report->write.get();
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) {
      if (sig != SIGKILL && sig != SIGSTOP) sigaction(sig, &dfl, nullptr);
    }
    setpgid(0, 0);
    if (::dup2(in->read.get(), 0) < 0 || ::dup2(out->write.get(), 1) < 0 || ::dup2(err->write.get(), 2) < 0) {
      fail_in_child(report_fd, ChildStage::pipes, errno);
    }
    // Nothing of the core beyond 0/1/2 reaches the program.
    ::syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */);
    if (cwd != nullptr && ::chdir(cwd) != 0) fail_in_child(report_fd, ChildStage::working_dir, errno);
    if (confinement != nullptr) {
      if (const int error = enter_confinement(*confinement); error != 0) {
        fail_in_child(report_fd, ChildStage::confinement, error);
      }
    }
    ::execve(argv[0], argv.data(), envp.data());
    fail_in_child(report_fd, ChildStage::exec, errno);
  }

  // Parent. Both sides set the group so no signal can race the child's own call.
  ::setpgid(pid, pid);
  in->read.reset();
  out->write.reset();
  err->write.reset();
  report->write.reset();
  const long pidfd = ::syscall(SYS_pidfd_open, pid, 0);
  const int pidfd_error = pidfd < 0 ? errno : 0;
  SpawnedChild child(pid, util::UniqueFd(pidfd < 0 ? -1 : static_cast<int>(pidfd)), std::move(in->write),
                     std::move(out->read), std::move(err->read));
  // The report pipe closes at execve (close-on-exec) or carries the failure.
  ChildFailure failure{};
  ssize_t got = 0;
  do {
    got = ::read(report->read.get(), &failure, sizeof failure);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof failure)) return std::unexpected(describe_failure(failure));
  if (pidfd < 0) return std::unexpected(fmt::format("pidfd_open 失败：{}", std::strerror(pidfd_error)));
  return child;
}

}  // namespace hadrel::hooks
