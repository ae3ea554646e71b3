// The sandbox status report of the settings screen: the platform and what its
// OS backend supports, the effective enforcement of a policy, the sandbox
// settings, and the denial log.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include <hadrel_agent_core/sandbox/denial_log.hpp>
#include <hadrel_agent_core/sandbox/sandbox_path_policy.hpp>

namespace hadrel::types {
struct SystemSettings;
}  // namespace hadrel::types

namespace hadrel::agent_core {

struct OsSandboxSupport;

struct SandboxPlatformSupport {
  bool os_sandbox_supported = false;
  bool child_net_filter_supported = false;
  std::string details;
  bool operator==(const SandboxPlatformSupport&) const = default;
};

struct SandboxStatus {
  std::string platform;        // "linux"
  std::string platform_label;  // "Linux"
  SandboxPlatformSupport support;
  EnforcementCaps caps;
  std::string profile;
  std::string backend;
  bool mask_host_paths = false;
  bool os_enforce = false;
  bool sensitive_path_guard = false;
  bool subagent_isolate_work_dir = false;
  std::string scheduled_task_permission;
  std::string permission_mode;
  std::string work_dir;
  std::string app_data_dir;
  std::uint64_t fs_deny_count = 0;
  std::vector<DenialLogEntry> recent_denies;
  std::string profile_write_scope_key;
  std::string profile_read_scope_key;
  std::string cross_platform_note_key;
};

// What this machine's kernel gives the OS backend (Landlock), in the report's words.
SandboxPlatformSupport platform_sandbox_support(const OsSandboxSupport& os_support);

SandboxStatus describe_sandbox_status(const SandboxPolicy& policy, const types::SystemSettings& settings,
                                      std::string_view permission_mode);
SandboxStatus describe_sandbox_status(const SandboxPolicy& policy, const types::SystemSettings& settings,
                                      std::string_view permission_mode, const OsSandboxSupport& os_support);

// The report as the settings commands answer it, fields in report order.
nlohmann::ordered_json sandbox_status_json(const SandboxStatus& status);

}  // namespace hadrel::agent_core
