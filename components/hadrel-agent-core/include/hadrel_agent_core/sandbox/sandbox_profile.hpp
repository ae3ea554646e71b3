// The effective sandbox of a run, a conversation or an MCP server start: the
// mode and backend asked for in the settings, refused when unknown or not
// available, and the enforcement this machine really gives them.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <hadrel_agent_core/sandbox/sandbox_path_policy.hpp>

namespace hadrel::types {
struct SystemSettings;
}  // namespace hadrel::types

namespace hadrel::agent_core {

struct OsSandboxSupport;

// Codes: "invalid_sandbox_profile", "invalid_sandbox_backend", "requested_sandbox_unavailable".
struct SandboxError {
  std::string code;
  std::string message;
  std::string detail;
  bool operator==(const SandboxError&) const = default;
};

SandboxError sandbox_error(std::string_view code, std::string message, std::string detail);

// The run's own directories the policy needs.
struct SandboxRunPaths {
  std::string app_data_dir;
  std::string skills_dir;  // may be empty
};

// Profile and backend words: trimmed, ASCII lower-cased, "-" read as "_".
// An empty profile word is none, like an unknown one.
std::optional<SandboxMode> parse_sandbox_profile(std::string_view word);
std::optional<SandboxBackend> parse_sandbox_backend(std::string_view word);

// The enforcement of the application-level policy alone.
EnforcementCaps base_enforcement_caps(SandboxMode mode, bool sensitive_path_guard);

// The canonical form of an existing absolute directory; none otherwise.
std::optional<std::string> canonicalize_extra_root(std::string_view path);

// The policy for `workspace_root` under the settings, or the refusal. OS
// enforcement (Landlock) is claimed only as far as the kernel provides it.
std::expected<std::shared_ptr<SandboxPolicy>, SandboxError> resolve_sandbox_profile(
    const types::SystemSettings& settings, std::string_view workspace_root, const SandboxRunPaths& run_paths,
    std::optional<std::string> subagent_write_scope);
std::expected<std::shared_ptr<SandboxPolicy>, SandboxError> resolve_sandbox_profile(
    const types::SystemSettings& settings, std::string_view workspace_root, const SandboxRunPaths& run_paths,
    std::optional<std::string> subagent_write_scope, const OsSandboxSupport& os_support);

}  // namespace hadrel::agent_core
