// The security and environment facts every context assembly carries: the
// permission text of the run's mode word, the sandbox text of its profile
// level with the extras the sandbox settings name, and the reference time as
// an RFC 3339 UTC text. Pure; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace hadrel::types {
struct SystemSettings;
}

namespace hadrel::app::agent_context {

// The run's sandbox settings as the facts read them.
struct SandboxFactInput {
  std::uint8_t level = 0;  // 0 off, 1 workspace, 2 workspace_deny, 3 read_only, 4 and 5 strict; others read_only
  std::uint32_t extra_directories = 0;
  bool redacts_host_paths = false;
  bool os_write_enforcement = false;
  bool subagent_write_isolation = false;
};

// The facts' view of the system settings: the profile word's level (an empty
// word is the default "workspace", an unknown one counts as read_only), the
// host-path masking and the OS write enforcement switches.
SandboxFactInput sandbox_fact_input(const types::SystemSettings& settings);

// The permission text of a mode word, compared exactly.
std::string permission_fact(std::string_view mode_word);

// The profile text followed by the extras in full-width parentheses joined by "；".
std::string sandbox_fact(const SandboxFactInput& sandbox);

// YYYY-MM-DDTHH:MM:SSZ for the reference time (milliseconds since the epoch);
// the current time with milliseconds when it lies outside the representable range.
std::string time_fact(std::int64_t reference_ms);

}  // namespace hadrel::app::agent_context
