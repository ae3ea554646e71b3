#include <hadrel_agent_core/sandbox/path_rules.hpp>

#include <array>
#include <filesystem>
#include <system_error>

#include <hadrel_agent_core/sandbox/sandbox_profile.hpp>
#include <hadrel_agent_core/sandbox/sensitive_paths.hpp>
#include <hadrel_agent_core/sandbox/user_path_grant.hpp>
#include <hadrel_agent_core/sandbox/tool_path_access.hpp>
#include <hadrel_util/text.hpp>

#include "path_join.hpp"

namespace hadrel::agent_core {

namespace path_rules_detail {

constexpr std::array<std::string_view, 4> kFixedTempDirs = {"/tmp", "/var/tmp", "/private/tmp", "/private/var/tmp"};
constexpr std::array<std::string_view, 4> kUserFolderNames = {"Desktop", "Downloads", "Documents", "Pictures"};

// Whole components: `path` is `root` or continues it with a "/".
bool component_prefix(std::string_view root, std::string_view path) {
  if (root.empty()) return false;
  if (path == root) return true;
  if (root == "/") return path.starts_with('/');
  return path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/';
}

std::string slashes_forward(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

bool within_any(const std::vector<std::string>& roots, std::string_view path) {
  for (const std::string& root : roots) {
    if (path_is_within(root, path)) return true;
  }
  return false;
}

}  // namespace path_rules_detail

PathCheckHost path_check_host(std::string home, const SensitiveRoots& sensitive) {
  PathCheckHost host;
  host.home = std::move(home);
  for (const std::string_view dir : path_rules_detail::kFixedTempDirs) host.temp_dirs.emplace_back(dir);
  host.sensitive = &sensitive;
  return host;
}

const PathCheckHost& process_path_check_host() {
  static const PathCheckHost host = [] {
    PathCheckHost built = path_check_host(util::env_var("HOME").value_or(std::string()), sensitive_roots());
    std::error_code ec;
    const std::filesystem::path temp = std::filesystem::temp_directory_path(ec);
    if (!ec && !temp.empty()) built.temp_dirs.insert(built.temp_dirs.begin(), temp.string());
    return built;
  }();
  return host;
}

bool path_is_within(std::string_view root, std::string_view path) {
  auto root_identity = canonicalize_grant_path(root);
  if (!root_identity) return false;
  auto path_identity = canonicalize_grant_path(path);
  if (!path_identity) return false;
  return path_rules_detail::component_prefix(root_identity->canonical, path_identity->canonical);
}

bool is_temp_path(std::string_view path, const PathCheckHost& host) {
  return path_rules_detail::within_any(host.temp_dirs, path);
}

bool is_readonly_root_path(const SandboxPolicy& policy, std::string_view path) {
  if (!policy.skills_dir.empty() && path_is_within(policy.skills_dir, path)) return true;
  return policy.readonly_roots.any_of([path](const std::string& root) { return path_is_within(root, path); });
}

bool is_memory_protected_path(const SandboxPolicy& policy, std::string_view path) {
  return policy.memory_protected_roots.any_of([path](const std::string& root) { return path_is_within(root, path); });
}

bool is_write_allowed(const SandboxPolicy& policy, std::string_view canonical_path, const PathCheckHost& host) {
  using path_rules_detail::within_any;
  const std::string_view path = canonical_path;
  if (is_readonly_root_path(policy, path) || is_memory_protected_path(policy, path)) return false;
  const bool in_app_data = path_is_within(policy.app_data_root, path);
  const bool granted = within_any(policy.extra_roots, path) ||
                       policy.user_path_grants.any_of([path](const std::string& root) { return path_is_within(root, path); });
  if (policy.mode == SandboxMode::read_only) {
    return in_app_data || (is_temp_path(path, host) && !path_is_within(policy.workspace_root, path)) || granted;
  }
  return path_is_within(policy.workspace_root, path) || in_app_data || is_temp_path(path, host) || granted;
}

bool is_write_allowed(const SandboxPolicy& policy, std::string_view canonical_path) {
  return is_write_allowed(policy, canonical_path, process_path_check_host());
}

bool policy_allows_write(const SandboxPolicy& policy, std::string_view path, const PathCheckHost& host) {
  return !policy.config_error && is_write_allowed(policy, path, host);
}

bool policy_allows_write(const SandboxPolicy& policy, std::string_view path) {
  return policy_allows_write(policy, path, process_path_check_host());
}

std::vector<UserFolder> user_folder_roots(std::string_view home) {
  std::vector<UserFolder> folders;
  if (home.empty()) return folders;
  for (const std::string_view name : path_rules_detail::kUserFolderNames) {
    folders.push_back(UserFolder{path_text::join_path(home, name), std::string(name)});
  }
  return folders;
}

std::optional<UserFolder> user_folder_containing(std::string_view path, std::string_view home) {
  for (UserFolder& folder : user_folder_roots(home)) {
    if (path_has_prefix(folder.path, path) || path_is_within(folder.path, path)) return std::move(folder);
  }
  return std::nullopt;
}

bool path_has_prefix(std::string_view root, std::string_view path) {
  const std::string r = path_rules_detail::slashes_forward(root);
  const std::string p = path_rules_detail::slashes_forward(path);
  if (r.empty()) return false;
  if (p == r) return true;
  if (r.back() == '/') return p.starts_with(r);
  return p.size() > r.size() && p.starts_with(r) && p[r.size()] == '/';
}

std::string target_grant_root(std::string_view path, bool is_directory) {
  std::string taken(path);
  if (!is_directory) {
    const std::filesystem::path parent = std::filesystem::path(taken).parent_path();
    if (!parent.empty()) taken = parent.string();
  }
  auto identity = canonicalize_grant_path(taken);
  return identity ? identity->canonical : taken;
}

void add_user_path_grant(GuardedPathList& grants, std::string_view path) {
  if (path.empty()) return;
  auto identity = canonicalize_grant_path(path);
  grants.push_unique(identity ? std::move(identity->canonical) : std::string(path));
}

std::optional<std::string> resolve_sandbox_root(std::string_view text) {
  const std::string_view trimmed = util::trim_unicode(text);
  if (trimmed.empty()) return std::nullopt;
  auto identity = canonicalize_grant_path(trimmed);
  return identity ? identity->canonical : std::string(trimmed);
}

bool is_grant_root_too_broad(std::string_view path, std::string_view home) {
  namespace fs = std::filesystem;
  // A relative name has no existing ancestor of its own: it stays as written.
  auto identity = path.starts_with('/') ? canonicalize_grant_path(path)
                                        : std::expected<GrantPathIdentity, std::string>(std::unexpected(std::string()));
  const std::string resolved = identity ? identity->canonical : std::string(path);
  if (resolved.empty() || resolved == "/") return true;
  const fs::path as_path(resolved);
  if (!as_path.has_parent_path() || as_path.parent_path().empty()) return true;
  bool named = false;
  for (const fs::path& part : as_path.relative_path()) named = named || (!part.empty() && part != ".");
  if (!named) return true;
  if (home.empty()) return false;
  if (path_is_within(home, resolved) && path_is_within(resolved, home)) return true;
  auto plain = [](std::string_view text) {
    std::string out = util::ascii_lower(path_rules_detail::slashes_forward(text));
    while (!out.empty() && out.back() == '/') out.pop_back();
    return out;
  };
  const std::string a = plain(resolved);
  return !a.empty() && a == plain(home);
}

bool is_grant_root_too_broad(std::string_view path) { return is_grant_root_too_broad(path, user_home_dir()); }

std::optional<SandboxError> profile_unavailable_reason(const SandboxPolicy& policy) {
  if (!policy.config_error) return std::nullopt;
  return SandboxError{policy.config_error->first, policy.config_error->second,
                      policy.config_error->third.value_or(std::string())};
}

bool is_named_by_user(const std::vector<std::string>& named_paths, std::string_view path,
                      std::string_view workspace_root, std::string_view home) {
  for (const std::string& named : named_paths) {
    if (util::is_blank(named)) continue;
    const std::string resolved =
        normalize_path_lexically(normalize_under(workspace_root, resolve_workspace_path(named, workspace_root, home)));
    if (path_has_prefix(resolved, path) || path_is_within(resolved, path)) return true;
  }
  return false;
}

}  // namespace hadrel::agent_core
