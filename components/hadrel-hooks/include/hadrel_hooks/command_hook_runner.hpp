// The command hook runner: one `command` handler of a plugin as a child
// process under "/bin/sh -c", with a cleared environment plus the plugin
// variables, confined by the process sandbox, fed the hook input on standard
// input, its two output streams captured up to their caps, and its whole
// process group ended (SIGTERM, a short grace, SIGKILL) when the deadline
// passes or the run is cancelled.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <hadrel_hooks/hook_error.hpp>
#include <hadrel_hooks/process_sandbox.hpp>
#include <hadrel_util/cancellation_token.hpp>

namespace hadrel::hooks {

struct CommandHookRun {
  std::string command;
  std::string plugin_root;
  std::string plugin_data;
  std::string cwd;
  std::vector<std::pair<std::string, std::string>> extra_env;  // applied in order
  std::string stdin_text;
  std::size_t stdout_cap = 65536;
  std::size_t stderr_cap = 65536;
  std::chrono::steady_clock::time_point deadline;
  util::CancellationToken cancel;
  SandboxContext sandbox;
  // How long the group has to go after SIGTERM before it is killed.
  std::chrono::milliseconds term_grace = std::chrono::milliseconds(200);
};

struct CommandHookOutput {
  std::string stdout_text;  // invalid UTF-8 replaced by U+FFFD
  std::string stderr_text;
  int exit_code = 0;  // 0..255, or -1 when a signal ended the process
  bool stdout_truncated = false;
  bool stderr_truncated = false;
};

// The variables of the core's own environment a hook may see; nothing else passes.
inline constexpr std::array<std::string_view, 6> kHookInheritedEnv = {"PATH", "PATHEXT", "SystemRoot",
                                                                      "TEMP", "TMP",     "TMPDIR"};

// Resolves once the child has exited and both streams are read, or once the
// deadline or the cancellation ended it. Must run on an Asio executor.
boost::asio::awaitable<std::expected<CommandHookOutput, HookError>> run_command_hook(CommandHookRun run);

}  // namespace hadrel::hooks
