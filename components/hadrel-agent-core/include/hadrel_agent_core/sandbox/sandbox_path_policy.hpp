// The sandbox path policy a run hands to its tools, the sandbox modes and the
// refusal record of a path check. Plain values; safe to share read-only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace hadrel::agent_core {

enum class SandboxMode : std::uint8_t { off = 0, workspace = 1, workspace_deny = 2, read_only = 3, strict = 4, isolated = 5 };

// "off", "workspace", "workspace_deny", "read_only", "strict", "isolated".
std::string_view sandbox_mode_name(SandboxMode mode) noexcept;

// What the path checks of this build read of a run's sandbox.
struct SandboxPathPolicy {
  // The restrictive default: a policy nobody filled in never opens the file system.
  SandboxMode mode = SandboxMode::workspace;
  // Work directory against which relative tool paths resolve.
  std::string workspace_root;
  // Target of the "$HADREL_SKILLS_DIR" forms; empty switches them off.
  std::string skills_dir;
};

// A refused path access; `message` is what the tool reports to the model.
struct SandboxDenial {
  std::string path;  // the normalised path
  std::string message;
  bool identity_failure = false;  // the path's identity could not be established
  bool operator==(const SandboxDenial&) const = default;
};

// The text followed by "\n[sandbox: file access denied under <mode> mode]"; unchanged
// for a blank mode name, "off", or a text that already carries the footer.
std::string sandbox_denied_message(std::string_view text, std::string_view mode_name);

}  // namespace hadrel::agent_core
