// The process sandbox of child commands started for the agent (plugin command
// hooks, shell commands): it exports the sandbox context to the child as
// environment variables, points tool caches into the sandbox work directory,
// and, with OS enforcement on, confines the child before it executes.
//
// On Linux the confinement is Landlock, built in the parent and entered by the
// child between fork and exec: writes only below the writable roots (and, for
// the strict profiles, reads only below the readable roots); "deny network"
// handles TCP connect and bind without allowing any port. When the kernel
// cannot enforce, the child still runs and the preparation says it degraded.
//
// Stateless functions; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <hadrel_hooks/child_command.hpp>
#include <hadrel_util/process_runner.hpp>

namespace hadrel::hooks {

enum class SandboxProfileKind : std::uint8_t { off = 0, workspace, workspace_deny, read_only, strict, isolated };

// "off", "workspace", "workspace_deny", "read_only", "strict", "isolated".
std::string_view sandbox_profile_name(SandboxProfileKind kind) noexcept;

// What the shell risk policy resolved for one child command.
struct SandboxContext {
  std::optional<SandboxProfileKind> profile;  // none: no sandbox
  std::string work_dir;
  std::string app_data_dir;
  bool os_enforce = false;
  bool block_net = false;
  // For "workspace" only: whether the secret stores under the home directory
  // are protected; every other profile protects them always.
  bool protect_secrets = true;
  std::vector<std::string> writable_grants;
  std::vector<std::string> read_grants;
  std::vector<std::string> user_path_grants;
  std::vector<std::string> sensitive_paths;
  std::optional<std::string> home_dir;  // none: $HOME
  // The temporary directories every confined child may write; none: /tmp,
  // /var/tmp and $TMPDIR. Tests name their own so their scratch trees stay outside.
  std::optional<std::vector<std::string>> temp_roots;
};

struct SandboxPreparation {
  enum class Kind : std::uint8_t { ready, degraded, unavailable, denied };
  Kind kind = Kind::ready;
  std::string reason;     // degraded, denied
  bool enforced = false;  // ready with the confinement attached
};

inline constexpr std::string_view kSandboxEnforcedNote = "OS 写强制已应用于本命令子进程（若开启禁网则含网络限制）";

// Adds the sandbox variables to the command and, with OS enforcement on,
// attaches the confinement. Creates the work directory (except for
// "read_only") and the application data directory when missing.
SandboxPreparation prepare_sandboxed_command(ChildCommand& command, const SandboxContext& context);

// The enforced note, "OS 沙箱降级：{}" with the reason, or none.
std::optional<std::string> sandbox_enforcement_note(const SandboxPreparation& preparation);

// The prepared command as the process runner starts it: the same program,
// arguments, working directory and whole environment, and the confinement
// entered in the child right before exec.
util::ProcessCommand process_command_of(const ChildCommand& command);

// The Landlock ABI this kernel offers; 0 when it has none.
int landlock_abi_version() noexcept;

}  // namespace hadrel::hooks
