#include <hadrel_util/process_runner.hpp>
#include <hadrel_util/unique_fd.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace hadrel::util {
namespace process_runner_detail {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadSize = 8'192;
constexpr int kReadsPerCycle = 8;
constexpr auto kCycle = std::chrono::milliseconds(10);
constexpr int kReapPolls = 200;  // 2 s at one poll per cycle

ProcessError os_error(int err) {
  auto code = std::error_code(err, std::generic_category());
  return ProcessError{ProcessErrorKind::os, code.message(), code};
}

// One captured stream.
// REQUIRES: external synchronization.
struct PipeReader {
  PipeReader(UniqueFd read_end, ProcessStream which, const ProcessIo& io_options)
      : fd(std::move(read_end)), stream(which), io(&io_options) {}

  UniqueFd fd;
  ProcessStream stream;
  const ProcessIo* io;
  std::string buffer;
  bool eof = false;
  bool truncated = false;
};

// Reads what is available now, at most kReadsPerCycle reads. Bytes past the
// cap are read and dropped so the child never blocks on a full pipe.
std::expected<void, ProcessError> pump_reader(PipeReader& reader) {
  std::array<char, kReadSize> chunk;
  const std::size_t read_size = std::clamp<std::size_t>(reader.io->read_size, 1, chunk.size());
  const int reads = static_cast<int>(std::max<std::size_t>(kReadsPerCycle, kReadsPerCycle * kReadSize / read_size));
  for (int i = 0; i < reads && !reader.eof; ++i) {
    ssize_t n = ::read(reader.fd.get(), chunk.data(), read_size);
    if (n > 0) {
      if (reader.io->on_output) reader.io->on_output(reader.stream, std::string_view(chunk.data(), static_cast<std::size_t>(n)));
      std::size_t room = reader.io->capture_cap - std::min(reader.io->capture_cap, reader.buffer.size());
      std::size_t keep = std::min(room, static_cast<std::size_t>(n));
      reader.buffer.append(chunk.data(), keep);
      if (keep < static_cast<std::size_t>(n)) reader.truncated = true;
    } else if (n == 0) {
      reader.eof = true;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      break;
    } else if (errno != EINTR) {
      return std::unexpected(os_error(errno));
    }
  }
  return {};
}

std::string finish_reader(PipeReader& reader) {
  const std::size_t cap = reader.io->capture_cap;
  if (reader.truncated && cap >= kProcessTruncationMarker.size()) {
    reader.buffer.resize(cap - kProcessTruncationMarker.size());
    reader.buffer.append(kProcessTruncationMarker);
  }
  reader.fd.reset();
  return std::move(reader.buffer);
}

std::expected<void, ProcessError> set_nonblocking(UniqueFd& fd) {
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) < 0) {
    int err = errno;
    fd.reset();
    return std::unexpected(os_error(err));
  }
  return {};
}

// The wait status that waitpid() would report for this exit.
int wait_status_of(const siginfo_t& info) {
  switch (info.si_code) {
    case CLD_EXITED:
      return (info.si_status & 0xff) << 8;
    case CLD_DUMPED:
      return (info.si_status & 0x7f) | 0x80;
    default:
      return info.si_status & 0x7f;
  }
}

// The spawned child, leader of its own process group. It is never reaped
// before the group is signalled: while it stays unreaped its pid, and so the
// group id, cannot be taken by another process.
// REQUIRES: external synchronization.
class ChildGuard {
 public:
  explicit ChildGuard(pid_t pid) : pid_(pid) {}
  ChildGuard(const ChildGuard&) = delete;
  ChildGuard& operator=(const ChildGuard&) = delete;
  ~ChildGuard() { kill_and_reap(); }

  pid_t pid() const noexcept { return pid_; }

 private:
  void kill_and_reap() noexcept {
    if (pid_ <= 0) return;  // kill(-0) would hit our own group
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    for (int i = 0; i < kReapPolls; ++i) {
      int status = 0;
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_ || (r < 0 && errno != EINTR)) return;
      std::this_thread::sleep_for(kCycle);
    }
    // Still not gone after SIGKILL (stuck in the kernel): reap it whenever it
    // ends so it never lingers as a zombie.
    try {
      std::thread([pid = pid_] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
      }).detach();
    } catch (...) {
    }
  }

  pid_t pid_;
};

// posix_spawn set-up objects, destroyed on every path.
// REQUIRES: external synchronization.
struct SpawnSetup {
  SpawnSetup() {
    actions_ok = ::posix_spawn_file_actions_init(&actions) == 0;
    attr_ok = ::posix_spawnattr_init(&attr) == 0;
  }
  ~SpawnSetup() {
    if (actions_ok) ::posix_spawn_file_actions_destroy(&actions);
    if (attr_ok) ::posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  bool actions_ok = false;
  bool attr_ok = false;
};

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

std::vector<std::string> child_environment(const ProcessCommand& command) {
  std::vector<std::string> entries;
  if (!command.clear_env && environ != nullptr) {
    for (char** e = environ; *e != nullptr; ++e) entries.emplace_back(*e);
  }
  for (const auto& [name, value] : command.env) {
    std::erase_if(entries, [&name](const std::string& entry) {
      return entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=';
    });
    if (value) entries.push_back(name + "=" + *value);
  }
  return entries;
}

std::vector<char*> c_strings(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  for (auto& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Texts that cannot reach the child intact (a NUL inside, a malformed variable name).
bool command_text_ok(const ProcessCommand& command) {
  bool bad_text = has_nul(command.program) || (command.working_dir && has_nul(command.working_dir->native()));
  for (const auto& arg : command.args) bad_text = bad_text || has_nul(arg);
  for (const auto& [name, value] : command.env) {
    bad_text = bad_text || name.empty() || has_nul(name) || name.find('=') != std::string::npos ||
               (value && has_nul(*value));
  }
  return !bad_text;
}

// A close-on-exec pipe, so children spawned by other threads never inherit it.
struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

std::expected<Pipe, ProcessError> open_pipe() {
  std::array<int, 2> fds{-1, -1};
  if (::pipe2(fds.data(), O_CLOEXEC) != 0) return std::unexpected(os_error(errno));
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

struct SpawnedChild {
  pid_t pid;
  UniqueFd stdout_read;
  UniqueFd stderr_read;
};

// Starts the child in a new process group with stdin on the null device and
// stdout/stderr on fresh pipes. Our pipe ends are close-on-exec, so children
// spawned by other threads at the same time never inherit them.
std::expected<SpawnedChild, ProcessError> spawn_child(const ProcessCommand& command) {
  if (!command_text_ok(command)) return std::unexpected(os_error(EINVAL));

  auto out_pipe = open_pipe();
  if (!out_pipe) return std::unexpected(std::move(out_pipe.error()));
  auto err_pipe = open_pipe();
  if (!err_pipe) return std::unexpected(std::move(err_pipe.error()));
  UniqueFd out_read = std::move(out_pipe->read);
  UniqueFd out_write = std::move(out_pipe->write);
  UniqueFd err_read = std::move(err_pipe->read);
  UniqueFd err_write = std::move(err_pipe->write);

  SpawnSetup setup;
  if (!setup.actions_ok || !setup.attr_ok) return std::unexpected(os_error(ENOMEM));

  int rc = command.stdin_fd >= 0
               ? ::posix_spawn_file_actions_adddup2(&setup.actions, command.stdin_fd, STDIN_FILENO)
               : ::posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(&setup.actions, out_write.get(), STDOUT_FILENO);
  if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(&setup.actions, err_write.get(), STDERR_FILENO);
  if (rc == 0 && command.working_dir) {
    rc = ::posix_spawn_file_actions_addchdir_np(&setup.actions, command.working_dir->c_str());
  }

  // The core ignores SIGPIPE; a child must get the default back, and start
  // with no signal blocked whatever the calling thread blocks.
  sigset_t empty_mask;
  sigemptyset(&empty_mask);
  sigset_t default_signals;
  sigemptyset(&default_signals);
  sigaddset(&default_signals, SIGPIPE);
  if (rc == 0) rc = ::posix_spawnattr_setpgroup(&setup.attr, 0);
  if (rc == 0) rc = ::posix_spawnattr_setsigmask(&setup.attr, &empty_mask);
  if (rc == 0) rc = ::posix_spawnattr_setsigdefault(&setup.attr, &default_signals);
  if (rc == 0) {
    rc = ::posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  if (rc != 0) return std::unexpected(os_error(rc));

  std::vector<std::string> argv_texts;
  argv_texts.reserve(command.args.size() + 1);
  argv_texts.push_back(command.program);
  argv_texts.insert(argv_texts.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv = c_strings(argv_texts);
  std::vector<std::string> env_texts = child_environment(command);
  std::vector<char*> envp = c_strings(env_texts);

  pid_t pid = -1;
  bool search_path = command.program.find('/') == std::string::npos;
  rc = search_path ? ::posix_spawnp(&pid, command.program.c_str(), &setup.actions, &setup.attr, argv.data(), envp.data())
                   : ::posix_spawn(&pid, command.program.c_str(), &setup.actions, &setup.attr, argv.data(), envp.data());
  if (rc != 0) return std::unexpected(os_error(rc));
  return SpawnedChild{pid, std::move(out_read), std::move(err_read)};
}

// The executable that a name without a slash stands for, searched in our PATH
// before the fork so the child needs no lookup.
std::string resolve_program(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  return find_program_on_path(program).value_or(program);
}

[[noreturn]] void child_fail(int report_fd, int error) noexcept {
  ssize_t ignored = ::write(report_fd, &error, sizeof error);
  (void)ignored;
  ::_exit(127);
}

// The fork and exec start: the same set-up as the posix_spawn one, plus the
// command's child setup right before exec. Only async-signal-safe calls run in
// the child.
std::expected<SpawnedChild, ProcessError> fork_child(const ProcessCommand& command) {
  if (!command_text_ok(command)) return std::unexpected(os_error(EINVAL));
  std::vector<std::string> argv_texts;
  argv_texts.push_back(resolve_program(command.program));
  argv_texts.insert(argv_texts.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv = c_strings(argv_texts);
  std::vector<std::string> env_texts = child_environment(command);
  std::vector<char*> envp = c_strings(env_texts);
  const char* cwd = command.working_dir ? command.working_dir->c_str() : nullptr;
  const ChildSetup& setup = command.child_setup;

  auto out_pipe = open_pipe();
  if (!out_pipe) return std::unexpected(std::move(out_pipe.error()));
  auto err_pipe = open_pipe();
  if (!err_pipe) return std::unexpected(std::move(err_pipe.error()));
  UniqueFd out_read = std::move(out_pipe->read);
  UniqueFd out_write = std::move(out_pipe->write);
  UniqueFd err_read = std::move(err_pipe->read);
  UniqueFd err_write = std::move(err_pipe->write);
  auto report_pipe = open_pipe();
  if (!report_pipe) return std::unexpected(std::move(report_pipe.error()));
  UniqueFd report_read = std::move(report_pipe->read);
  UniqueFd report_write = std::move(report_pipe->write);

  const pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(os_error(errno));
  if (pid == 0) {
    const int report = report_write.get();
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    ::setpgid(0, 0);
    const int null_fd = command.stdin_fd >= 0 ? command.stdin_fd : ::open("/dev/null", O_RDONLY);
    if (null_fd < 0 || ::dup2(null_fd, STDIN_FILENO) < 0 || ::dup2(out_write.get(), STDOUT_FILENO) < 0 ||
        ::dup2(err_write.get(), STDERR_FILENO) < 0) {
      child_fail(report, errno);
    }
    if (cwd != nullptr && ::chdir(cwd) != 0) child_fail(report, errno);
    if (const int error = setup.enter(setup.state.get()); error != 0) child_fail(report, error);
    ::execve(argv[0], argv.data(), envp.data());
    child_fail(report, errno);
  }
  // Both sides set the group so that no signal can race the child's own call.
  ::setpgid(pid, pid);
  report_write.reset();
  int error = 0;
  ssize_t got = 0;
  do {
    got = ::read(report_read.get(), &error, sizeof error);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof error)) {
    ChildGuard reap(pid);
    return std::unexpected(os_error(error));
  }
  return SpawnedChild{pid, std::move(out_read), std::move(err_read)};
}

// Sleeps until output arrives on a stream not yet at end of file, or `wait`
// has passed.
std::expected<void, ProcessError> wait_for_output(PipeReader& out, PipeReader& err, Clock::duration wait) {
  std::array<pollfd, 2> fds{};
  nfds_t count = 0;
  for (PipeReader* reader : {&out, &err}) {
    if (!reader->eof) fds[count++] = pollfd{reader->fd.get(), POLLIN, 0};
  }
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::max(wait, Clock::duration::zero())).count();
  timespec timeout{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
  if (::ppoll(fds.data(), count, &timeout, nullptr) < 0 && errno != EINTR) {
    return std::unexpected(os_error(errno));
  }
  return {};
}

// Asks without blocking whether the child exited, leaving it unreaped.
std::expected<std::optional<int>, ProcessError> poll_exit(pid_t pid) {
  for (;;) {
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
      if (info.si_pid == 0) return std::optional<int>();
      return std::optional<int>(wait_status_of(info));
    }
    if (errno != EINTR) return std::unexpected(os_error(errno));
  }
}

ProcessError cancelled_error() { return ProcessError{ProcessErrorKind::interrupted, "subprocess cancelled", {}}; }

ProcessError timed_out_error() {
  return ProcessError{ProcessErrorKind::timed_out, "subprocess timed out (including output drain)", {}};
}

}  // namespace process_runner_detail

namespace process_runner_detail {

std::expected<ProcessOutput, ProcessError> run_process_with(const ProcessCommand& command,
                                                            std::chrono::nanoseconds timeout,
                                                            const std::function<bool()>& is_cancelled,
                                                            const std::function<bool()>& is_ready,
                                                            const ProcessIo& io) {
  namespace d = process_runner_detail;
  using d::Clock;

  const Clock::time_point start = Clock::now();
  if (timeout < std::chrono::nanoseconds::zero()) timeout = std::chrono::nanoseconds::zero();
  if (timeout > std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::time_point::max() - start)) {
    return std::unexpected(ProcessError{ProcessErrorKind::invalid_input, "subprocess deadline overflow", {}});
  }
  const Clock::time_point deadline = start + std::chrono::duration_cast<Clock::duration>(timeout);

  if (is_cancelled && is_cancelled()) return std::unexpected(d::cancelled_error());

  auto spawned = command.child_setup.enter != nullptr ? d::fork_child(command) : d::spawn_child(command);
  if (!spawned) {
    spawned.error().before_start = true;
    return std::unexpected(std::move(spawned.error()));
  }

  // Declared before the readers so that on every way out the readers are
  // dropped first, then the group is killed and the child reaped.
  d::ChildGuard guard(spawned->pid);
  if (io.on_started) io.on_started(static_cast<int>(spawned->pid));
  d::PipeReader out(std::move(spawned->stdout_read), ProcessStream::out, io);
  d::PipeReader err(std::move(spawned->stderr_read), ProcessStream::err, io);
  if (auto ok = d::set_nonblocking(out.fd); !ok) return std::unexpected(std::move(ok.error()));
  if (auto ok = d::set_nonblocking(err.fd); !ok) return std::unexpected(std::move(ok.error()));

  std::optional<int> status;
  Clock::time_point exited_at{};
  for (;;) {
    if (!is_ready && is_cancelled && is_cancelled()) return std::unexpected(d::cancelled_error());
    if (Clock::now() >= deadline) return std::unexpected(d::timed_out_error());

    if (auto ok = d::pump_reader(out); !ok) return std::unexpected(std::move(ok.error()));
    if (auto ok = d::pump_reader(err); !ok) return std::unexpected(std::move(ok.error()));

    if (!status) {
      auto exited = d::poll_exit(guard.pid());
      if (!exited) return std::unexpected(std::move(exited.error()));
      status = *exited;
      if (status) exited_at = Clock::now();
    }

    bool complete = false;
    bool drained = true;
    if (!is_ready) {
      complete = status && out.eof && err.eof;
      if (status && !complete && io.exit_drain_grace &&
          Clock::now() - exited_at >= std::chrono::duration_cast<Clock::duration>(*io.exit_drain_grace)) {
        complete = true;
        drained = false;
      }
    } else if (status) {
      complete = *status != 0 || is_ready();
      // What the child wrote just before exiting may have arrived after this
      // cycle's pump; take it too.
      if (complete) {
        if (auto ok = d::pump_reader(out); !ok) return std::unexpected(std::move(ok.error()));
        if (auto ok = d::pump_reader(err); !ok) return std::unexpected(std::move(ok.error()));
      }
    }
    if (complete) {
      ProcessOutput result;
      result.status = *status;
      result.drained = drained;
      result.stdout = d::finish_reader(out);
      result.stderr = d::finish_reader(err);
      return result;
    }

    auto left = deadline - Clock::now();
    if (auto ok = d::wait_for_output(out, err, std::min<Clock::duration>(d::kCycle, left)); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
    if (is_ready && is_cancelled && is_cancelled()) return std::unexpected(d::cancelled_error());
  }
}

}  // namespace process_runner_detail

std::expected<ProcessOutput, ProcessError> run_process(const ProcessCommand& command, std::chrono::nanoseconds timeout,
                                                       const std::function<bool()>& is_cancelled,
                                                       const std::function<bool()>& is_ready) {
  return process_runner_detail::run_process_with(command, timeout, is_cancelled, is_ready, ProcessIo{});
}

std::expected<ProcessOutput, ProcessError> run_process(const ProcessCommand& command, std::chrono::nanoseconds timeout,
                                                       const std::function<bool()>& is_cancelled, const ProcessIo& io) {
  return process_runner_detail::run_process_with(command, timeout, is_cancelled, {}, io);
}

std::optional<std::string> find_program_on_path(std::string_view name, bool absolute_dirs_only) {
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  const char* path = ::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/bin:/bin";
  while (true) {
    const std::size_t colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    std::string candidate(dir.empty() ? std::string_view(".") : dir);
    candidate.push_back('/');
    candidate.append(name);
    struct stat info {};
    if ((!absolute_dirs_only || dir.starts_with('/')) && ::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

}  // namespace hadrel::util
