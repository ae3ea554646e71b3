#include <hadrel_agent_core/sandbox/sandbox_status.hpp>

#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <hadrel_agent_core/sandbox/os_sandbox_support.hpp>
#include <hadrel_types/settings_defaults.hpp>

namespace hadrel::agent_core {

namespace sandbox_status_detail {

struct ScopeKeys {
  std::string_view write;
  std::string_view read;
};

constexpr std::array<ScopeKeys, 6> kScopeKeys = {{
    {"sys_sandbox_scope_write_off", "sys_sandbox_scope_read_open"},
    {"sys_sandbox_scope_write_workspace", "sys_sandbox_scope_read_open"},
    {"sys_sandbox_scope_write_workspace", "sys_sandbox_scope_read_deny"},
    {"sys_sandbox_scope_write_readonly", "sys_sandbox_scope_read_workspace"},
    {"sys_sandbox_scope_write_strict", "sys_sandbox_scope_read_strict"},
    {"sys_sandbox_scope_write_strict", "sys_sandbox_scope_read_strict"},
}};

}  // namespace sandbox_status_detail

SandboxPlatformSupport platform_sandbox_support(const OsSandboxSupport& os_support) {
  SandboxPlatformSupport support;
  support.os_sandbox_supported = os_support.fs_rules();
  support.child_net_filter_supported = os_support.net_rules();
  if (!os_support.fs_rules()) {
    support.details = fmt::format("Linux · host_policy（Landlock 不可用：{}）", os_support.unavailable);
  } else if (os_support.net_rules()) {
    support.details =
        fmt::format("Linux · host_policy + Landlock ABI {} 写强制 + 可选 deny network", os_support.landlock_abi);
  } else {
    support.details =
        fmt::format("Linux · host_policy + Landlock ABI {} 写强制（不支持 deny network）", os_support.landlock_abi);
  }
  return support;
}

SandboxStatus describe_sandbox_status(const SandboxPolicy& policy, const types::SystemSettings& settings,
                                      std::string_view permission_mode, const OsSandboxSupport& os_support) {
  SandboxStatus status;
  status.platform = "linux";
  status.platform_label = "Linux";
  status.support = platform_sandbox_support(os_support);
  status.caps = policy.caps;
  status.profile = std::string(sandbox_mode_name(policy.mode));
  status.backend = std::string(sandbox_backend_name(policy.backend));
  status.mask_host_paths = policy.mask_host_paths;
  status.os_enforce = policy.os_enforce;
  status.sensitive_path_guard = settings.sensitive_path_guard;
  status.subagent_isolate_work_dir = settings.subagent_isolate_work_dir;
  status.scheduled_task_permission = settings.scheduled_task_permission;
  status.permission_mode = std::string(permission_mode);
  status.work_dir = policy.workspace_root;
  status.app_data_dir = policy.app_data_root;
  status.fs_deny_count = sandbox_denial_count();
  status.recent_denies = recent_sandbox_denials();
  const auto& keys = sandbox_status_detail::kScopeKeys[static_cast<std::size_t>(policy.mode) % 6];
  status.profile_write_scope_key = std::string(keys.write);
  status.profile_read_scope_key = std::string(keys.read);
  status.cross_platform_note_key = "sys_sandbox_cross_platform_note";
  return status;
}

SandboxStatus describe_sandbox_status(const SandboxPolicy& policy, const types::SystemSettings& settings,
                                      std::string_view permission_mode) {
  return describe_sandbox_status(policy, settings, permission_mode, os_sandbox_support());
}

nlohmann::ordered_json sandbox_status_json(const SandboxStatus& status) {
  using Json = nlohmann::ordered_json;
  Json caps = Json::object();
  caps["profile"] = status.caps.profile;
  caps["backend"] = status.caps.backend;
  caps["fsWriteEnforced"] = status.caps.fs_write_enforced;
  caps["fsReadEnforced"] = status.caps.fs_read_enforced;
  caps["pathDenyEnforced"] = status.caps.path_deny_enforced;
  caps["pathDenyKernel"] = status.caps.path_deny_kernel;
  caps["childNetBlocked"] = status.caps.child_net_blocked;
  caps["processIsolated"] = status.caps.process_isolated;
  caps["strength"] = status.caps.strength;
  caps["enforcement"] = status.caps.enforcement;
  caps["degradeReason"] = status.caps.degrade_reason ? Json(*status.caps.degrade_reason) : Json(nullptr);

  Json denies = Json::array();
  for (const DenialLogEntry& entry : status.recent_denies) {
    denies.push_back(Json{{"ts", entry.ts}, {"reason", entry.reason}, {"path", entry.path}});
  }

  Json out = Json::object();
  out["platform"] = status.platform;
  out["platformLabel"] = status.platform_label;
  out["support"] = Json{{"osSandboxSupported", status.support.os_sandbox_supported},
                        {"childNetFilterSupported", status.support.child_net_filter_supported},
                        {"details", status.support.details}};
  out["caps"] = std::move(caps);
  out["profile"] = status.profile;
  out["backend"] = status.backend;
  out["maskHostPaths"] = status.mask_host_paths;
  out["osEnforce"] = status.os_enforce;
  out["sensitivePathGuard"] = status.sensitive_path_guard;
  out["subagentIsolateWorkDir"] = status.subagent_isolate_work_dir;
  out["scheduledTaskPermission"] = status.scheduled_task_permission;
  out["permissionMode"] = status.permission_mode;
  out["workDir"] = status.work_dir;
  out["appDataDir"] = status.app_data_dir;
  out["fsDenyCount"] = status.fs_deny_count;
  out["recentDenies"] = std::move(denies);
  out["profileWriteScopeKey"] = status.profile_write_scope_key;
  out["profileReadScopeKey"] = status.profile_read_scope_key;
  out["crossPlatformNoteKey"] = status.cross_platform_note_key;
  return out;
}

}  // namespace hadrel::agent_core
