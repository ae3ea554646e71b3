// Failure hints of shell commands: the kind of a failed command, decided by an
// ordered list of text tests over the command line, its output and its exit
// code, with the one "[next] " guidance line of each kind; and the two kinds
// of sandbox failure. Pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace hadrel::agent_core {

enum class ShellFailureKind : std::uint8_t {
  missing_python_module,
  missing_node_module,
  command_not_found,
  managed_python_unavailable,
  no_such_file,
  missing_input,
  python_dash_c,
  heredoc,
  syntax_error,
  script_exception,
  sandbox_denied,
  sandbox_runner_failed,
  windows_cmd_quote,
  skill_spec,
  skill_audit,
  skill_cli,
  skill_capability,
  skill_script_failed,
  missing_entry_script,
  file_locked,
  windows_unix,
  process_crashed,
  unclassified,
};

enum class SandboxFailureClass : std::uint8_t { none, access_denied, runner_failed };

std::string_view failure_kind_name(ShellFailureKind kind) noexcept;
// The "[next] " line of a kind; empty for `unclassified`.
std::string_view failure_hint(ShellFailureKind kind) noexcept;

// The exit code named in the last eight lines of `output` ("[exit code: N]" or "(exit N)").
std::optional<std::int64_t> exit_code_from_output(std::string_view output);

ShellFailureKind classify_shell_failure(std::string_view command, std::string_view output,
                                        std::optional<std::int64_t> exit_code);
SandboxFailureClass classify_sandbox_failure(std::string_view text);

// The output of a failed command with its one "[next] " line on a new line,
// unless it already holds a "[next]" line or the hint, or the kind has none.
std::string append_failure_hint(std::string output, std::string_view command, std::optional<std::int64_t> exit_code);

}  // namespace hadrel::agent_core
