// Runs a short external program to completion: own process group, output
// drained without blocking and capped, bounded by a deadline and a
// cancellation check, and the whole group killed before returning.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace hadrel::util {

inline constexpr std::size_t kProcessCaptureCap = 4'194'304;
inline constexpr std::string_view kProcessTruncationMarker = "\n[output truncated]\n";

// Work done in the child between fork and exec, such as entering a confinement
// built by the parent. `enter` must be async-signal-safe and returns 0 or an
// errno value; `state` is what it is given and lives until the child is started.
struct ChildSetup {
  int (*enter)(const void* state) noexcept = nullptr;
  std::shared_ptr<const void> state;
};

// A program with its argument vector; nothing is ever passed through a shell.
// Plain value; REQUIRES external synchronization.
struct ProcessCommand {
  // A name without a slash is looked up in this process's PATH.
  std::string program;
  // argv[1..]; argv[0] is `program`.
  std::vector<std::string> args;
  // Start from an empty environment instead of this process's one.
  bool clear_env = false;
  // Applied in order on top of the starting environment: a value sets the
  // variable, nullopt removes it.
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  // The child's working directory; unset keeps ours.
  std::optional<std::filesystem::path> working_dir;
  // With `enter` set the child is started by fork and exec instead of posix_spawn.
  ChildSetup child_setup;
  // A descriptor the child gets as its standard input (the caller keeps it
  // open until the start); -1 gives the null device.
  int stdin_fd = -1;
};

// Plain value; REQUIRES external synchronization.
struct ProcessOutput {
  int status = 0;  // wait status, as waitpid() reports it (WIFEXITED, WEXITSTATUS, ...)
  std::string stdout;
  std::string stderr;
  // Both streams reached end of file; false when the exit drain grace ran out
  // first (a descendant kept a pipe open).
  bool drained = true;
};

enum class ProcessStream { out, err };

// How the output of a run is read, kept and handed on. Plain value.
struct ProcessIo {
  // Called on the runner's thread with every chunk as it is read, before it is
  // kept; chunks of one stream come in order.
  std::function<void(ProcessStream, std::string_view)> on_output;
  // Bytes kept per stream (a longer stream ends with kProcessTruncationMarker
  // when the cap leaves room for it); 0 keeps nothing.
  std::size_t capture_cap = kProcessCaptureCap;
  // Largest single read, at least 1.
  std::size_t read_size = 8'192;
  // Once the child exited, wait at most this long for both streams to end;
  // none waits for their end of file.
  std::optional<std::chrono::nanoseconds> exit_drain_grace;
  // Called once with the child's pid (the leader of its own process group)
  // right after it started.
  std::function<void(int)> on_started;
};

enum class ProcessErrorKind {
  invalid_input,  // "subprocess deadline overflow"
  interrupted,    // "subprocess cancelled"
  timed_out,      // "subprocess timed out (including output drain)"
  os,             // an operating-system error of spawning, pipes, reading or waiting
};

// Plain value; REQUIRES external synchronization.
struct ProcessError {
  ProcessErrorKind kind = ProcessErrorKind::os;
  std::string message;
  std::error_code code;  // set for kind os (its message is code.message())
  bool before_start = false;  // the child could not be started
};


// Stateless; calls are independent and may run in parallel on different threads.
//
// Blocks the calling thread until the child is done (asynchronous callers run
// it on the blocking pool). Standard input is the null device unless the
// command names a descriptor; standard output
// and error are captured, each kept to kProcessCaptureCap bytes (a longer
// stream ends with kProcessTruncationMarker). `is_cancelled` is asked before
// the start and then about every 10 ms. Without `is_ready` the run completes
// when the child exited and both streams reached end of file; with it, when
// the child exited with a non-zero status, or exited with status 0 and
// `is_ready` answers yes. A negative `timeout` counts as zero. The child's
// process group is killed and the child reaped on every way out, exceptions
// thrown by the predicates included.
std::expected<ProcessOutput, ProcessError> run_process(const ProcessCommand& command,
                                                       std::chrono::nanoseconds timeout,
                                                       const std::function<bool()>& is_cancelled = {},
                                                       const std::function<bool()>& is_ready = {});

// The same run with the output read as `io` says; no readiness check.
std::expected<ProcessOutput, ProcessError> run_process(const ProcessCommand& command,
                                                       std::chrono::nanoseconds timeout,
                                                       const std::function<bool()>& is_cancelled, const ProcessIo& io);

// The first executable file `name` names in this process's PATH (an empty
// entry is the current directory; no PATH searches "/usr/bin:/bin"); none
// when there is none. A name with a slash is not searched. With
// `absolute_dirs_only`, relative entries (and empty ones) are skipped.
std::optional<std::string> find_program_on_path(std::string_view name, bool absolute_dirs_only = false);

}  // namespace hadrel::util
