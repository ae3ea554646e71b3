// Resolution of the path arguments of tools and the access check on them.
// Safe for concurrent use. Reads HOME and touches the file system only to
// resolve links of existing ancestors; every refusal is counted in the denial log.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <hadrel_agent_core/sandbox/sandbox_path_policy.hpp>

namespace hadrel::agent_core {

struct PathCheckHost;

// A path resolved through its nearest existing ancestor.
struct GrantPathIdentity {
  std::string canonical;  // the ancestor with links resolved, the missing tail appended
  std::string lexical;    // the path with "." and ".." resolved as text
};

// A link that leads nowhere yet is followed to its target, so a write through
// it lands where the check looked. "路径为空" for an empty path;
// "无法定位路径的存在祖先：<path>" when no ancestor exists.
std::expected<GrantPathIdentity, std::string> canonicalize_grant_path(std::string_view path);

// "." dropped, ".." removes the preceding normal component, a ".." with nothing to remove is dropped.
std::string normalize_path_lexically(std::string_view path);

// An absolute path normalised as is, a relative one joined to `base` first; a ".."
// at the root is dropped, a leading ".." of a relative result is kept.
std::string normalize_under(std::string_view base, std::string_view path);

// One pair of outer quotes removed, the home forms ("~", "$home", "${home}",
// "%userprofile%", any ASCII case) and the user folder names (Desktop/桌面,
// Downloads/下载, Documents/文档, Pictures/图片, unless the workspace holds an
// entry of that name) expanded, other relative paths joined to the workspace.
// `home` empty switches the home forms and folder names off.
std::string resolve_workspace_path(std::string_view text, std::string_view workspace_root, std::string_view home);
std::string resolve_workspace_path(std::string_view text, std::string_view workspace_root);

// The host path a tool must use for `text` (the argument as the model wrote it),
// or the refusal under the policy's mode: configuration error, path identity,
// sensitive roots, the workspace volume, and then the write rule or, in mode
// strict, the read rule. Links and ".." are resolved before any comparison.
std::expected<std::string, SandboxDenial> expand_tool_path(const SandboxPathPolicy& policy, std::string_view text,
                                                           bool write);
std::expected<std::string, SandboxDenial> expand_tool_path(const SandboxPathPolicy& policy, std::string_view text,
                                                           bool write, const PathCheckHost& host);

// The mode's refusal of a write to `canonical_path`; `requested` is quoted.
std::string denied_write_message(const SandboxPathPolicy& policy, std::string_view canonical_path,
                                 std::string_view requested);

}  // namespace hadrel::agent_core
