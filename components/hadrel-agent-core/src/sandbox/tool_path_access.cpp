#include <hadrel_agent_core/sandbox/tool_path_access.hpp>

#include <array>

#include <fmt/format.h>

#include <hadrel_agent_core/sandbox/denial_log.hpp>
#include <hadrel_agent_core/sandbox/path_rules.hpp>
#include <hadrel_agent_core/sandbox/sensitive_paths.hpp>
#include <hadrel_util/text.hpp>

namespace hadrel::agent_core {

namespace tool_path_detail {

constexpr std::array<std::string_view, 3> kSkillsDirPrefixes = {"$env:HADREL_SKILLS_DIR", "${HADREL_SKILLS_DIR}",
                                                                "$HADREL_SKILLS_DIR"};

std::string_view strip_outer_quotes(std::string_view text) {
  text = util::trim_unicode(text);
  if (text.size() >= 2 && text.front() == text.back() && (text.front() == '"' || text.front() == '\'')) {
    return util::trim_unicode(text.substr(1, text.size() - 2));
  }
  return text;
}

// "$HADREL_SKILLS_DIR/a/b" and its other spellings name a path under the skills directory.
std::optional<std::string> expand_skills_dir(std::string_view text, std::string_view skills_dir) {
  if (skills_dir.empty() || text.empty()) return std::nullopt;
  for (const std::string_view prefix : kSkillsDirPrefixes) {
    if (!text.starts_with(prefix)) continue;
    std::string_view rest = text.substr(prefix.size());
    if (!rest.empty() && rest.front() != '/' && rest.front() != '\\') continue;
    std::string out(skills_dir);
    std::size_t pos = 0;
    while (pos <= rest.size()) {
      std::size_t end = rest.find_first_of("/\\", pos);
      if (end == std::string_view::npos) end = rest.size();
      const std::string_view piece = rest.substr(pos, end - pos);
      pos = end + 1;
      if (piece.empty() || piece == ".") continue;
      if (out.empty() || out.back() != '/') out += '/';
      out += piece;
    }
    return out;
  }
  return std::nullopt;
}

constexpr std::array<std::string_view, 7> kStrictSystemReadRoots = {"/usr", "/bin", "/sbin", "/lib",
                                                                   "/lib64", "/System", "/etc"};

bool strict_read_allowed(const SandboxPathPolicy& policy, std::string_view path, const PathCheckHost& host) {
  auto within = [path](const std::string& root) { return path_is_within(root, path); };
  if (within(policy.workspace_root) || within(policy.app_data_root) || is_temp_path(path, host) ||
      is_readonly_root_path(policy, path)) {
    return true;
  }
  for (const std::string& root : policy.extra_roots) {
    if (within(root)) return true;
  }
  if (policy.user_path_grants.any_of(within) || policy.strict_read_roots.any_of(within)) return true;
  for (const UserFolder& folder : user_folder_roots(host.home)) {
    if (within(folder.path)) return true;
  }
  for (const std::string_view root : kStrictSystemReadRoots) {
    if (within(std::string(root))) return true;
  }
  return false;
}

}  // namespace tool_path_detail

std::string denied_write_message(const SandboxPathPolicy& policy, std::string_view canonical_path,
                                 std::string_view requested) {
  const std::string_view mode = sandbox_mode_name(policy.mode);
  if (is_readonly_root_path(policy, canonical_path)) {
    return fmt::format("沙箱（{}）：技能目录只读，禁止写入：{}。工作区内的技能目录也不属于可写目标。", mode, requested);
  }
  const bool in_workspace = path_is_within(policy.workspace_root, canonical_path);
  if (policy.mode == SandboxMode::read_only) {
    return in_workspace ? fmt::format("沙箱（{}）：当前是只读沙箱，不能往工作区写：{}。", mode, requested)
                        : fmt::format("沙箱（{}）：当前是只读沙箱，不能写入：{}。可在设置 → 沙箱中添加「额外授权目录」。",
                                      mode, requested);
  }
  return in_workspace ? fmt::format("沙箱（{}）：禁止写入该路径：{}。", mode, requested)
                      : fmt::format("沙箱（{}）：禁止写入工作区以外的路径：{}。请在工作目录内操作，或在设置 → "
                                    "沙箱中添加「额外授权目录」。",
                                    mode, requested);
}

std::expected<std::string, SandboxDenial> expand_tool_path(const SandboxPathPolicy& policy, std::string_view text,
                                                           bool write, const PathCheckHost& host) {
  using namespace tool_path_detail;
  const std::optional<std::string> skills_path = expand_skills_dir(strip_outer_quotes(text), policy.skills_dir);
  const std::string_view source = skills_path ? std::string_view(*skills_path) : text;
  const std::string resolved = resolve_workspace_path(source, policy.workspace_root, host.home);
  std::string normalized = normalize_path_lexically(normalize_under(policy.workspace_root, resolved));
  auto deny = [&](std::string_view message, bool identity_failure = false) {
    return std::unexpected(record_sandbox_denial(policy.mode, normalized, message, text, identity_failure));
  };

  if (policy.config_error) return deny(policy.config_error->first + ": " + policy.config_error->second);

  auto identity = canonicalize_grant_path(normalized);
  if (!identity) return deny("无法建立安全路径身份：" + identity.error(), true);
  const std::string& canonical = identity->canonical;

  if (policy.sensitive_path_guard || policy.mode >= SandboxMode::workspace_deny) {
    const SensitiveRoots& sensitive = host.sensitive != nullptr ? *host.sensitive : sensitive_roots();
    std::optional<std::string> root = sensitive.find(canonical);
    if (!root) root = sensitive.find(identity->lexical);
    if (root) return deny(fmt::format("安全模式：敏感路径已拒绝访问（凭证/系统关键目录）：{}（命中 {}）。", text, *root));
  }

  if (policy.workspace_volume_root && !path_is_within(*policy.workspace_volume_root, canonical)) {
    return deny(fmt::format("workspace-volume 路径牢笼：禁止访问 {}（仅允许 {} 下）", text,
                            *policy.workspace_volume_root));
  }

  if (write) {
    if (policy.subagent_write_scope && !path_is_within(*policy.subagent_write_scope, canonical)) {
      return deny(fmt::format("子代理写隔离：禁止写入 {}（仅允许 {}）", text, *policy.subagent_write_scope));
    }
    if (is_memory_protected_path(policy, canonical)) {
      return deny(fmt::format("受保护路径：{} 由记忆系统维护，不能直接写入；请使用 remember / memory_update / "
                              "memory_forget 工具。",
                              text));
    }
    if (policy.mode != SandboxMode::off && !is_write_allowed(policy, canonical, host)) {
      return deny(denied_write_message(policy, canonical, text));
    }
  } else if (policy.mode == SandboxMode::strict && !strict_read_allowed(policy, canonical, host)) {
    return deny(fmt::format("沙箱（strict）：禁止读取工作区与系统必要路径以外的位置：{}", text));
  }
  return normalized;
}

std::expected<std::string, SandboxDenial> expand_tool_path(const SandboxPathPolicy& policy, std::string_view text,
                                                           bool write) {
  return expand_tool_path(policy, text, write, process_path_check_host());
}

}  // namespace hadrel::agent_core
