#include "settings_command_parts.hpp"

#include <fmt/format.h>

#include <hadrel_agent_core/sandbox/sandbox_profile.hpp>
#include <hadrel_agent_core/sandbox/sandbox_status.hpp>
#include <hadrel_lib/host/credential_secret_store.hpp>
#include <hadrel_repos/settings_document.hpp>

namespace hadrel::app::product_dispatch {

namespace settings_sandbox_detail {

// How far this machine confines tool processes: file rules and network rules
// ("full"), file rules only ("partial"), or the application policy alone.
std::string_view support_word(const agent_core::SandboxPlatformSupport& support) {
  if (!support.os_sandbox_supported) return "policy_only";
  return support.child_net_filter_supported ? "full" : "partial";
}

nlohmann::json caps_json(const agent_core::EnforcementCaps& caps) {
  nlohmann::json out{{"profile", caps.profile},
                     {"backend", caps.backend},
                     {"fsWriteEnforced", caps.fs_write_enforced},
                     {"fsReadEnforced", caps.fs_read_enforced},
                     {"pathDenyEnforced", caps.path_deny_enforced},
                     {"pathDenyKernel", caps.path_deny_kernel},
                     {"childNetBlocked", caps.child_net_blocked},
                     {"processIsolated", caps.process_isolated},
                     {"strength", caps.strength},
                     {"enforcement", caps.enforcement}};
  if (caps.degrade_reason) out["degradeReason"] = *caps.degrade_reason;
  return out;
}

}  // namespace settings_sandbox_detail

nlohmann::json sandbox_status_answer(const agent_core::SandboxStatus& status) {
  using namespace settings_sandbox_detail;
  nlohmann::json denies = nlohmann::json::array();
  for (const agent_core::DenialLogEntry& entry : status.recent_denies) {
    nlohmann::json one{{"ts", entry.ts}, {"reason", entry.reason}};
    if (!entry.path.empty()) one["path"] = entry.path;
    denies.push_back(std::move(one));
  }
  return nlohmann::json{{"platform", status.platform},
                        {"platformLabel", status.platform_label},
                        {"support", support_word(status.support)},
                        {"osSandboxSupported", status.support.os_sandbox_supported},
                        {"childNetFilterSupported", status.support.child_net_filter_supported},
                        {"details", status.support.details},
                        {"caps", caps_json(status.caps)},
                        {"profile", status.profile},
                        {"backend", status.backend},
                        {"maskHostPaths", status.mask_host_paths},
                        {"osEnforce", status.os_enforce},
                        {"sensitivePathGuard", status.sensitive_path_guard},
                        {"subagentIsolateWorkDir", status.subagent_isolate_work_dir},
                        {"scheduledTaskPermission", status.scheduled_task_permission},
                        {"permissionMode", status.permission_mode},
                        {"workDir", status.work_dir},
                        {"appDataDir", status.app_data_dir},
                        {"fsDenyCount", status.fs_deny_count},
                        {"recentDenies", std::move(denies)},
                        {"profileWriteScopeKey", status.profile_write_scope_key},
                        {"profileReadScopeKey", status.profile_read_scope_key},
                        {"crossPlatformNoteKey", status.cross_platform_note_key}};
}

CommandResult run_get_sandbox_status(const core::CoreState& core) {
  repos::SettingsDocument doc;
  {
    CredentialSecretStore secrets;
    auto lock = core::core_db_lock(core);
    auto loaded = repos::load_settings_document(lock.connection(), core.paths.workspace_dir.string(), secrets);
    if (!loaded) return std::unexpected(loaded.error().text());
    doc = std::move(*loaded);
  }
  const agent_core::SandboxRunPaths paths{core.paths.data_dir.string(), core.paths.skills_dir.string()};
  auto policy = agent_core::resolve_sandbox_profile(doc.system, doc.work_dir, paths, std::nullopt);
  if (!policy) return std::unexpected(fmt::format("{}: {}", policy.error().code, policy.error().message));
  return sandbox_status_answer(agent_core::describe_sandbox_status(**policy, doc.system, doc.permission_mode));
}

}  // namespace hadrel::app::product_dispatch
