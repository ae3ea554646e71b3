// A child program driven over its standard input and output, as the desktop
// shell drives tolvane-core. Used by the end-to-end tests and benchmarks.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace tolvane::testing {

struct ChildOptions {
  std::string program;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;  // added to (or replacing in) the current environment
  std::vector<std::string> unset_env;
  bool capture_stderr = true;
  bool close_stdin = false;  // start with descriptor 0 closed
};

// REQUIRES: external synchronization. Kills the child's process group when destroyed.
class ChildProcess {
 public:
  explicit ChildProcess(const ChildOptions& options);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const noexcept { return pid_; }

  bool write(const std::string& bytes);
  bool write_line(const std::string& line) { return write(line + "\n"); }
  void close_stdin();
  void close_stdout();

  // The next line of standard output without its line feed; none on time-out or end.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Everything on standard error so far (reads what is available without waiting).
  std::string stderr_text();

  // Waits for the exit status; none on time-out.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  void pump_stderr(int timeout_ms);

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::string out_buf_;
  std::string err_buf_;
  std::optional<int> status_;
};

// A fresh temporary directory removed when destroyed.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const noexcept { return path_; }

 private:
  std::string path_;
};

}  // namespace tolvane::testing
