// What the kernel of this machine offers the OS sandbox backend. On Linux the
// backend is Landlock: file-system rules from ABI 1, TCP bind/connect rules
// (the child-network block) from ABI 4.
#pragma once

#include <string>

namespace hadrel::agent_core {

struct OsSandboxSupport {
  int landlock_abi = 0;       // 0 when Landlock is not available
  std::string unavailable;    // why not, when `landlock_abi` is 0
  bool fs_rules() const noexcept { return landlock_abi >= 1; }
  bool net_rules() const noexcept { return landlock_abi >= 4; }
};

// Asks the kernel (landlock_create_ruleset with LANDLOCK_CREATE_RULESET_VERSION).
OsSandboxSupport probe_os_sandbox_support();

// The probe of this process, taken once on first use. Safe for concurrent use.
const OsSandboxSupport& os_sandbox_support();

}  // namespace hadrel::agent_core
