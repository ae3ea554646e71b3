#include <hadrel_agent_core/sandbox/tool_path_access.hpp>

#include <array>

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

SandboxDenial deny(const SandboxPathPolicy& policy, std::string path, std::string reason, bool identity_failure) {
  return SandboxDenial{std::move(path), sandbox_denied_message(reason, sandbox_mode_name(policy.mode)),
                       identity_failure};
}

}  // namespace tool_path_detail

std::expected<std::string, SandboxDenial> expand_tool_path(const SandboxPathPolicy& policy, std::string_view text,
                                                           bool write, std::string_view home) {
  using namespace tool_path_detail;
  const std::optional<std::string> skills_path = expand_skills_dir(strip_outer_quotes(text), policy.skills_dir);
  const std::string_view source = skills_path ? std::string_view(*skills_path) : text;
  const std::string resolved = resolve_workspace_path(source, policy.workspace_root, home);
  std::string normalized = normalize_path_lexically(normalize_under(policy.workspace_root, resolved));

  auto identity = canonicalize_grant_path(normalized);
  if (!identity) return std::unexpected(deny(policy, std::move(normalized), "无法建立安全路径身份：" + identity.error(), true));
  if (policy.mode == SandboxMode::off) return normalized;

  // Modes other than off decide access from grants, sensitive roots and write
  // roots, which this build does not have yet: refuse rather than guess.
  std::string reason = "NOT_AVAILABLE_IN_BUILD: the sandbox path check for ";
  reason += write ? "writing" : "reading";
  reason += " under mode ";
  reason += sandbox_mode_name(policy.mode);
  reason += " is not available in this build: ";
  reason += text;
  return std::unexpected(deny(policy, std::move(normalized), std::move(reason), false));
}

std::expected<std::string, SandboxDenial> expand_tool_path(const SandboxPathPolicy& policy, std::string_view text,
                                                           bool write) {
  return expand_tool_path(policy, text, write, util::env_var("HOME").value_or(std::string()));
}

}  // namespace hadrel::agent_core
