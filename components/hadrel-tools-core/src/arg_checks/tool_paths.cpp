#include <hadrel_tools_core/arg_checks/tool_paths.hpp>

#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include <hadrel_agent_core/sandbox/tool_path_access.hpp>

namespace hadrel::tools_core {

namespace tool_paths_detail {

namespace fs = std::filesystem;

std::optional<fs::path> canonical_or_none(const fs::path& path) {
  std::error_code ec;
  fs::path resolved = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  return resolved;
}

// Component-wise: `path` is `root` or lies below it.
bool lies_under(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty() && std::next(r) == root.end()) break;  // a trailing separator of the root
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

// "." dropped, ".." removes the preceding normal component; none when a ".."
// has no normal component to remove.
std::optional<fs::path> lexical_target(const fs::path& path) {
  std::vector<fs::path> parts;
  fs::path root = path.root_path();
  for (const fs::path& part : path.relative_path()) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  fs::path out = root;
  for (const fs::path& part : parts) out /= part;
  return out;
}

bool target_allowed(const fs::path& isolated, const fs::path& target) {
  const fs::path canonical_dir = canonical_or_none(isolated).value_or(isolated);
  if (auto resolved = canonical_or_none(target)) return lies_under(*resolved, canonical_dir);

  // The target does not exist yet: its nearest existing ancestor must lie
  // under the directory, and so must the target read as text.
  fs::path ancestor = target.is_absolute() ? target : isolated / target;
  std::optional<fs::path> existing;
  while (!existing) {
    fs::path parent = ancestor.parent_path();
    if (parent.empty() || parent == ancestor) break;
    ancestor = std::move(parent);
    existing = canonical_or_none(ancestor);
  }
  if (existing && !lies_under(*existing, canonical_dir)) return false;

  const auto lexical = lexical_target(target.is_absolute() ? target : isolated / target);
  if (!lexical) return false;
  return lies_under(*lexical, canonical_dir) || lies_under(*lexical, isolated);
}

}  // namespace tool_paths_detail

std::expected<std::string, std::string> resolve_tool_path(const ToolContext& context, std::string_view path,
                                                          ToolPathMode mode) {
  // A context without a policy gets the restrictive default over its work directory.
  agent_core::SandboxPathPolicy fallback;
  fallback.workspace_root = context.work_dir;
  const agent_core::SandboxPathPolicy& policy = context.sandbox ? *context.sandbox : fallback;
  auto resolved = agent_core::expand_tool_path(policy, path, mode == ToolPathMode::write);
  if (!resolved) return std::unexpected(std::move(resolved.error().message));
  return std::move(*resolved);
}

std::expected<void, std::string> check_subagent_write_isolation(const ToolContext& context,
                                                                std::string_view target) {
  if (!context.isolated_write_dir) return {};
  const std::string& isolated = *context.isolated_write_dir;
  if (tool_paths_detail::target_allowed(isolated, std::filesystem::path(target))) return {};
  return std::unexpected(fmt::format("子代理写隔离：禁止写入 {}（仅允许 {}）", target, isolated));
}

}  // namespace hadrel::tools_core
