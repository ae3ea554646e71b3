// Resolution of the path arguments of tools and the access check on them.
// Stateless; safe for concurrent use. Reads HOME and touches the file system
// only to resolve links of existing ancestors.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <hadrel_agent_core/sandbox/sandbox_path_policy.hpp>

namespace hadrel::agent_core {

// A path resolved through its nearest existing ancestor.
struct GrantPathIdentity {
  std::string canonical;  // the ancestor with links resolved, the missing tail appended
  std::string lexical;    // the path with "." and ".." resolved as text
};

// "路径为空" for an empty path; "无法定位路径的存在祖先：<path>" when no ancestor exists.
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
// or the refusal. Mode off grants every resolvable path; the access decision of
// the other modes is not part of this build and refuses with NOT_AVAILABLE_IN_BUILD.
std::expected<std::string, SandboxDenial> expand_tool_path(const SandboxPathPolicy& policy, std::string_view text,
                                                           bool write);
std::expected<std::string, SandboxDenial> expand_tool_path(const SandboxPathPolicy& policy, std::string_view text,
                                                           bool write, std::string_view home);

}  // namespace hadrel::agent_core
