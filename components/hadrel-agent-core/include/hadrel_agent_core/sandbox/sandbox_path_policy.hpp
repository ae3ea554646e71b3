// The sandbox policy a run hands to its tools and shell checks, the sandbox
// modes and backends, and the refusal record of a path check. A resolved policy
// is shared by reference counting: its scalar fields never change once shared,
// its growing lists change only under their own locks.
#pragma once

#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace hadrel::agent_core {

// Ordered by strictness: a mode at least as strict as workspace_deny is 2..5.
enum class SandboxMode : std::uint8_t { off = 0, workspace = 1, workspace_deny = 2, read_only = 3, strict = 4, isolated = 5 };

// "off", "workspace", "workspace_deny", "read_only", "strict", "isolated".
std::string_view sandbox_mode_name(SandboxMode mode) noexcept;

// The enforcement backend; `automatic` is the word "auto".
enum class SandboxBackend : std::uint8_t { automatic = 0, host_policy = 1, os_worker = 2, docker = 3, remote = 4 };

// "auto", "host_policy", "os_worker", "docker", "remote".
std::string_view sandbox_backend_name(SandboxBackend backend) noexcept;

// What the effective sandbox enforces, as the status report shows it.
struct EnforcementCaps {
  std::string profile = "workspace";  // the mode name
  std::string backend = "host_policy";  // enforcement label: "host_policy" or "os_worker"
  bool fs_write_enforced = true;
  bool fs_read_enforced = false;
  bool path_deny_enforced = true;
  bool path_deny_kernel = false;
  bool child_net_blocked = false;
  bool process_isolated = false;
  std::string strength = "policy";     // "policy", "os", "container", "remote"
  std::string enforcement = "partial";  // "partial" or "full"
  std::optional<std::string> degrade_reason;
  bool operator==(const EnforcementCaps&) const = default;
};

// A configuration fault that makes every path check refuse.
struct SandboxConfigError {
  std::string first;
  std::string second;
  std::optional<std::string> third;
  bool operator==(const SandboxConfigError&) const = default;
};

// Paths that grow while a run goes on. Safe for concurrent use: readers share
// the lock, an append takes it exclusively.
class GuardedPathList {
 public:
  GuardedPathList() = default;
  GuardedPathList(const GuardedPathList&) = delete;
  GuardedPathList& operator=(const GuardedPathList&) = delete;

  std::vector<std::string> snapshot() const;
  // Appends unless an equal entry is present; true when appended.
  bool push_unique(std::string path);
  // True when `pred` holds for an entry; `pred` runs under the read lock.
  template <class Pred>
  bool any_of(Pred pred) const {
    std::shared_lock lock(mutex_);
    for (const std::string& path : paths_) {
      if (pred(path)) return true;
    }
    return false;
  }

 private:
  mutable std::shared_mutex mutex_;
  std::vector<std::string> paths_;
};

// The effective sandbox of one run, conversation or server start. The lists
// are `mutable` because they grow through the shared, otherwise read-only policy.
struct SandboxPathPolicy {
  // The restrictive default: a policy nobody filled in never opens the file system.
  SandboxMode mode = SandboxMode::workspace;
  // Work directory against which relative tool paths resolve.
  std::string workspace_root;
  // Target of the "$HADREL_SKILLS_DIR" forms; empty switches them off. Never writable.
  std::string skills_dir;
  std::string app_data_root;
  // Extra authorised directories, canonical.
  std::vector<std::string> extra_roots;
  EnforcementCaps caps;
  // A sub-agent run writes only below this directory.
  std::optional<std::string> subagent_write_scope;
  // Every access stays below this directory.
  std::optional<std::string> workspace_volume_root;
  std::optional<SandboxConfigError> config_error;

  // Directories the user granted for writing.
  mutable GuardedPathList user_path_grants;
  // Directories the user granted for tool path resolution only; never makes a path writable.
  mutable GuardedPathList access_grants;
  mutable GuardedPathList readonly_roots;
  mutable GuardedPathList strict_read_roots;
  mutable GuardedPathList memory_protected_roots;

  bool sensitive_path_guard = true;
  bool mask_host_paths = false;
  bool os_enforce = false;          // the OS backend confines commands
  bool child_net_blocked = false;   // commands get no network
  bool win_app_container = false;   // never active on this platform
  SandboxBackend backend = SandboxBackend::host_policy;
};

using SandboxPolicy = SandboxPathPolicy;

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
