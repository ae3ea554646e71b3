// Starting a prepared child command: fork, then in the child only
// async-signal-safe system calls (own process group, pipes onto 0/1/2, working
// directory, default signal dispositions, the confinement) before execve. The
// child handle kills the child's whole process group when dropped.
#pragma once

#include <expected>
#include <string>

#include <sys/types.h>

#include <hadrel_hooks/child_command.hpp>
#include <hadrel_util/unique_fd.hpp>

namespace hadrel::hooks {

// A running child: its pid (also its process group), a pidfd that becomes
// readable when it exits, and the parent's ends of its three pipes.
// Move-only; REQUIRES external synchronization.
class SpawnedChild {
 public:
  SpawnedChild() = default;
  SpawnedChild(pid_t pid, util::UniqueFd pidfd, util::UniqueFd in, util::UniqueFd out, util::UniqueFd err) noexcept;
  SpawnedChild(SpawnedChild&& other) noexcept;
  SpawnedChild& operator=(SpawnedChild&& other) noexcept;
  SpawnedChild(const SpawnedChild&) = delete;
  SpawnedChild& operator=(const SpawnedChild&) = delete;
  // Kills the process group unless the child was reaped, and reaps it.
  ~SpawnedChild();

  pid_t pid() const noexcept { return pid_; }
  int pidfd() const noexcept { return pidfd_.get(); }
  util::UniqueFd take_stdin() noexcept { return std::move(stdin_); }
  util::UniqueFd take_stdout() noexcept { return std::move(stdout_); }
  util::UniqueFd take_stderr() noexcept { return std::move(stderr_); }

  // Reaps the child without waiting. Exit code 0..255, or -1 when a signal
  // ended it; `error` is the errno of a failed waitpid.
  struct ReapState {
    bool exited = false;
    int exit_code = 0;
    int error = 0;
  };
  ReapState try_reap() noexcept;
  bool reaped() const noexcept { return reaped_; }

  // Sends `signal` to the whole process group.
  void signal_group(int signal) const noexcept;

 private:
  void release() noexcept;
  pid_t pid_ = -1;
  bool reaped_ = false;
  util::UniqueFd pidfd_;
  util::UniqueFd stdin_;
  util::UniqueFd stdout_;
  util::UniqueFd stderr_;
};

// Spawns the command. The error is the text of what failed: the fork, or in
// the child the step before execve (confinement, working directory, exec).
std::expected<SpawnedChild, std::string> spawn_child(const ChildCommand& command);

}  // namespace hadrel::hooks
