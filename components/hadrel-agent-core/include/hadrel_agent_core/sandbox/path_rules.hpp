// The path predicates of the sandbox: containment after resolving links,
// temporary directories, the user's own folders, the write rule of each mode
// and the run's folder grants. Safe for concurrent use; they touch the file
// system only to resolve links of existing ancestors.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <hadrel_agent_core/sandbox/sandbox_path_policy.hpp>

namespace hadrel::agent_core {

class SensitiveRoots;

// The facts of this machine that the checks read.
struct PathCheckHost {
  std::string home;                    // empty: no home directory
  std::vector<std::string> temp_dirs;  // the per-user one first, then the fixed ones
  const SensitiveRoots* sensitive = nullptr;  // null: the process's list
};

// HOME, the temporary directories ($TMPDIR or /tmp, /tmp, /var/tmp, /private/tmp,
// /private/var/tmp) and the process's sensitive roots; built once.
const PathCheckHost& process_path_check_host();

// The host with `home` and the fixed temporary directories, for a caller that
// brings its own sensitive roots.
PathCheckHost path_check_host(std::string home, const SensitiveRoots& sensitive);

// The canonical path equals the canonical root or lies below it, by whole
// components; false when either cannot be canonicalised.
bool path_is_within(std::string_view root, std::string_view path);

bool is_temp_path(std::string_view path, const PathCheckHost& host);
// Within the skills directory (when set) or one of the read-only roots.
bool is_readonly_root_path(const SandboxPolicy& policy, std::string_view path);
bool is_memory_protected_path(const SandboxPolicy& policy, std::string_view path);

// The write rule of the policy's mode, leaving out configuration errors.
bool is_write_allowed(const SandboxPolicy& policy, std::string_view canonical_path, const PathCheckHost& host);
bool is_write_allowed(const SandboxPolicy& policy, std::string_view canonical_path);
// False under a configuration error, else `is_write_allowed`.
bool policy_allows_write(const SandboxPolicy& policy, std::string_view path, const PathCheckHost& host);
bool policy_allows_write(const SandboxPolicy& policy, std::string_view path);

struct UserFolder {
  std::string path;
  std::string label;  // "Desktop", "Downloads", "Documents", "Pictures"
  bool operator==(const UserFolder&) const = default;
};

// The user's Desktop, Downloads, Documents and Pictures under `home`; none without a home.
std::vector<UserFolder> user_folder_roots(std::string_view home);
// The user folder holding the path, compared as text and then in canonical form.
std::optional<UserFolder> user_folder_containing(std::string_view path, std::string_view home);

// The texts with "\" read as "/": the path equals the root or continues it with a separator.
bool path_has_prefix(std::string_view root, std::string_view path);

// A file's parent (a directory: the path), canonical when that can be done.
std::string target_grant_root(std::string_view path, bool is_directory);

// The path in canonical form (as given when it cannot be resolved) appended to
// the grants unless already there; an empty path is ignored.
void add_user_path_grant(GuardedPathList& grants, std::string_view path);

// The canonical form of a configured root; the trimmed text when it cannot be
// resolved; none for a blank text.
std::optional<std::string> resolve_sandbox_root(std::string_view text);

// The root directory, a drive, a single relative name or the home directory
// itself: too broad to be granted for writing. `home` empty: the process's.
bool is_grant_root_too_broad(std::string_view path);
bool is_grant_root_too_broad(std::string_view path, std::string_view home);

struct SandboxError;
// The record of why the policy cannot be used, if it cannot.
std::optional<SandboxError> profile_unavailable_reason(const SandboxPolicy& policy);

// The path equals or lies below a path the user named this turn; a named
// folder word ("Desktop", "桌面", "~/Downloads") stands for the real folder.
bool is_named_by_user(const std::vector<std::string>& named_paths, std::string_view path,
                      std::string_view workspace_root, std::string_view home);

}  // namespace hadrel::agent_core
