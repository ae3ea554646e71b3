#include <hadrel_agent_core/sandbox/sandbox_profile.hpp>

#include <filesystem>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include <hadrel_agent_core/sandbox/os_sandbox_support.hpp>
#include <hadrel_types/settings_defaults.hpp>
#include <hadrel_util/text.hpp>

namespace hadrel::agent_core {

namespace sandbox_profile_detail {

constexpr std::string_view kPolicyOnlyReason =
    "当前为应用层策略：无法强制阻断子进程网络（curl 等）；三平台行为一致。内核/容器禁网已延后。";
constexpr std::string_view kOsNetOpenReason = "OS 写强制已启用；子进程网络仍可用（可在设置中开启「子进程禁网」）";

std::string normalized_word(std::string_view word) {
  std::string out = util::ascii_lower(util::trim_unicode(word));
  for (char& c : out) {
    if (c == '-') c = '_';
  }
  return out;
}

bool at_least_read_only(SandboxMode mode) { return mode >= SandboxMode::read_only; }

}  // namespace sandbox_profile_detail

SandboxError sandbox_error(std::string_view code, std::string message, std::string detail) {
  return SandboxError{std::string(code), std::move(message), std::move(detail)};
}

std::optional<SandboxMode> parse_sandbox_profile(std::string_view word) {
  const std::string w = sandbox_profile_detail::normalized_word(word);
  if (w == "off" || w == "none" || w == "open") return SandboxMode::off;
  if (w == "workspace") return SandboxMode::workspace;
  if (w == "deny" || w == "workspacedeny" || w == "workspace_deny") return SandboxMode::workspace_deny;
  if (w == "readonly" || w == "read_only") return SandboxMode::read_only;
  if (w == "strict") return SandboxMode::strict;
  if (w == "isolate" || w == "isolated" || w == "container" || w == "remote") return SandboxMode::isolated;
  return std::nullopt;
}

std::optional<SandboxBackend> parse_sandbox_backend(std::string_view word) {
  const std::string w = sandbox_profile_detail::normalized_word(word);
  if (w.empty() || w == "auto") return SandboxBackend::automatic;
  if (w == "host" || w == "policy" || w == "host_policy") return SandboxBackend::host_policy;
  if (w == "os" || w == "seatbelt" || w == "landlock" || w == "os_worker") return SandboxBackend::os_worker;
  if (w == "docker" || w == "container") return SandboxBackend::docker;
  if (w == "remote" || w == "e2b" || w == "cube") return SandboxBackend::remote;
  return std::nullopt;
}

EnforcementCaps base_enforcement_caps(SandboxMode mode, bool sensitive_path_guard) {
  EnforcementCaps caps;
  caps.profile = std::string(sandbox_mode_name(mode));
  caps.backend = "host_policy";
  caps.fs_write_enforced = mode != SandboxMode::off;
  caps.fs_read_enforced = sandbox_profile_detail::at_least_read_only(mode);
  caps.path_deny_enforced =
      (mode == SandboxMode::off || mode == SandboxMode::workspace) ? sensitive_path_guard : true;
  caps.path_deny_kernel = false;
  caps.child_net_blocked = false;
  caps.process_isolated = false;
  caps.strength = "policy";
  caps.enforcement = "partial";
  if (sandbox_profile_detail::at_least_read_only(mode)) {
    caps.degrade_reason = std::string(sandbox_profile_detail::kPolicyOnlyReason);
  }
  return caps;
}

std::optional<std::string> canonicalize_extra_root(std::string_view path) {
  const std::string_view trimmed = util::trim_unicode(path);
  // A relative entry would name a folder relative to wherever the core was started.
  if (trimmed.empty() || trimmed.front() != '/') return std::nullopt;
  std::error_code ec;
  std::filesystem::path canonical = std::filesystem::canonical(std::filesystem::path(trimmed), ec);
  if (ec) return std::nullopt;
  return canonical.string();
}

std::expected<std::shared_ptr<SandboxPolicy>, SandboxError> resolve_sandbox_profile(
    const types::SystemSettings& settings, std::string_view workspace_root, const SandboxRunPaths& run_paths,
    std::optional<std::string> subagent_write_scope, const OsSandboxSupport& os_support) {
  using namespace sandbox_profile_detail;
  std::vector<std::string> extra_roots;
  for (const std::string& folder : settings.authorized_folders) {
    if (auto root = canonicalize_extra_root(folder)) extra_roots.push_back(std::move(*root));
  }

  const std::string_view profile_text = util::trim_unicode(settings.sandbox_profile);
  SandboxMode mode;
  if (auto parsed = parse_sandbox_profile(profile_text)) {
    mode = *parsed;
  } else if (!profile_text.empty()) {
    return std::unexpected(sandbox_error("invalid_sandbox_profile",
                                         fmt::format("未知的显式沙箱 profile：{}", profile_text),
                                         std::string(profile_text)));
  } else {
    mode = settings.sandbox_workspace ? SandboxMode::workspace_deny : SandboxMode::workspace;
  }

  const std::string_view backend_text = util::trim_unicode(settings.sandbox_backend);
  const std::optional<SandboxBackend> requested_backend = parse_sandbox_backend(backend_text);
  if (!requested_backend) {
    return std::unexpected(sandbox_error("invalid_sandbox_backend",
                                         fmt::format("未知的显式沙箱后端：{}", backend_text),
                                         std::string(backend_text)));
  }
  SandboxBackend backend = *requested_backend;

  if (mode == SandboxMode::isolated) {
    return std::unexpected(sandbox_error("requested_sandbox_unavailable",
                                         "isolated profile 需要已配置的 Docker 或 Remote 隔离后端；当前未提供",
                                         "isolated"));
  }
  if (backend == SandboxBackend::docker || backend == SandboxBackend::remote) {
    const std::string word(sandbox_backend_name(backend));
    return std::unexpected(sandbox_error("requested_sandbox_unavailable",
                                         fmt::format("显式请求的 {} 后端当前不可用", word), word));
  }

  EnforcementCaps caps = base_enforcement_caps(mode, settings.sensitive_path_guard);
  const bool os_requested = settings.sandbox_os_enforce && mode != SandboxMode::off;
  // Landlock confines writes from ABI 1; without it the kernel cannot back the claim.
  const bool os_active = os_requested && os_support.fs_rules();
  bool child_net_blocked = false;
  if (os_active) {
    if (backend == SandboxBackend::automatic) backend = SandboxBackend::os_worker;
    caps.backend = "os_worker";
    caps.path_deny_kernel = true;
    caps.strength = "os";
    caps.enforcement = "full";
    // There is no AppContainer here; the child network is blocked by Landlock's
    // TCP rules, which need ABI 4.
    if (settings.sandbox_block_child_net && os_support.net_rules()) {
      child_net_blocked = true;
      caps.child_net_blocked = true;
      caps.degrade_reason.reset();
    } else if (settings.sandbox_block_child_net) {
      caps.degrade_reason = fmt::format("OS 写强制已启用；子进程网络仍可用（内核 Landlock ABI {} 不支持子进程禁网，需要 ABI 4）",
                                        os_support.landlock_abi);
    } else if (at_least_read_only(mode)) {
      caps.degrade_reason = std::string(kOsNetOpenReason);
    } else {
      caps.degrade_reason.reset();
    }
  } else {
    if (backend == SandboxBackend::automatic) backend = SandboxBackend::host_policy;
    if (os_requested) {
      caps.degrade_reason = fmt::format("OS 写强制不可用（{}）；当前为应用层策略。", os_support.unavailable);
    }
  }
  if (caps.backend != "os_worker") {
    caps.backend = backend == SandboxBackend::os_worker ? "os_worker" : "host_policy";
  }
  if (subagent_write_scope) caps.process_isolated = true;

  auto policy = std::make_shared<SandboxPolicy>();
  policy->mode = mode;
  policy->workspace_root = std::string(workspace_root);
  policy->app_data_root = run_paths.app_data_dir;
  policy->skills_dir = run_paths.skills_dir;
  policy->extra_roots = std::move(extra_roots);
  policy->caps = std::move(caps);
  policy->subagent_write_scope = std::move(subagent_write_scope);
  policy->sensitive_path_guard = settings.sensitive_path_guard;
  policy->mask_host_paths = settings.sandbox_mask_host_paths;
  policy->os_enforce = os_active;
  policy->child_net_blocked = child_net_blocked;
  policy->win_app_container = false;
  policy->backend = backend;
  return policy;
}

std::expected<std::shared_ptr<SandboxPolicy>, SandboxError> resolve_sandbox_profile(
    const types::SystemSettings& settings, std::string_view workspace_root, const SandboxRunPaths& run_paths,
    std::optional<std::string> subagent_write_scope) {
  return resolve_sandbox_profile(settings, workspace_root, run_paths, std::move(subagent_write_scope),
                                 os_sandbox_support());
}

}  // namespace hadrel::agent_core
