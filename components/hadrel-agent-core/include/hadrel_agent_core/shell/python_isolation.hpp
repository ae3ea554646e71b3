// Binding commands to the managed runtimes and keeping Python apart from the
// user's own set-up, on the command line: the managed executable of a runtime
// key, the direct start of a simple command under a managed runtime, and the
// rewriting of Python's options so that -I and -E (which would drop the
// PYTHON variables the managed runtimes need) give way to -s (no user site
// directory). Pure functions of their input and of the runtime resolver; safe
// for concurrent use; never fail.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hadrel::agent_core {

// A command to start directly under a managed runtime.
struct ManagedExecPlan {
  std::filesystem::path program;
  std::vector<std::string> args;
  // "managed-python", "managed-python-pip", "managed-uv", "managed-npm",
  // "managed-node", "managed-pandoc", "managed-ffmpeg" or "managed-chromium".
  std::string executor;
  bool operator==(const ManagedExecPlan&) const = default;
};

// The executable of a runtime key ("python", "node", "npm", "ffprobe",
// "chrome-headless-shell", ...) under the registered runtime root; none for
// an unknown key or a runtime that does not resolve.
std::optional<std::filesystem::path> resolve_runtime_executable(std::string_view key);

// "py", "python", "python3", or "python3." followed by digits and dots only.
bool is_python_program_name(std::string_view lower_name);

// None for a program given by path, a line that is not one simple command,
// and a program outside the managed runtimes or one that does not resolve.
std::optional<ManagedExecPlan> managed_exec_plan(std::string_view command);

struct IsolatedCluster {
  std::string arg;
  bool ends_options = false;  // the cluster holds -c or -m
};

// One short-option cluster ("-IEc") without I and E, with s in front when
// one of them was dropped and no s is left; none for anything else.
std::optional<IsolatedCluster> isolate_python_flag_cluster(std::string_view arg);

// An interpreter's argument list with its options isolated.
std::vector<std::string> isolate_python_args(const std::vector<std::string>& args);

// Every Python interpreter call of a shell line with its options isolated.
std::string isolate_python_flags(std::string_view command);

struct ShellWord {
  std::string word;        // unquoted
  std::size_t consumed = 0;  // bytes of the text it took
};

// The word at the start of `text`; none at an operator, at the end or in an
// open quote.
std::optional<ShellWord> next_shell_word(std::string_view text);

// The directory of the first ".py" word that is not an option; none when it
// has no directory.
std::optional<std::string> python_script_dir(std::string_view command);

}  // namespace hadrel::agent_core
