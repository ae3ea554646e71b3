// Masking of host paths in tool texts: where the settings ask for it, the
// workspace, the data directory, the home directory and the extra authorised
// directories become fixed tokens ("<workspace>", "<app_data>", "<home>",
// "<authorized:N>"), longest path first, in both slash forms. Pure.
#pragma once

#include <string>
#include <string_view>

#include <hadrel_agent_core/sandbox/sandbox_path_policy.hpp>

namespace hadrel::agent_core {

// The text unchanged when it is empty or the policy does not mask host paths.
std::string redact_host_paths(std::string_view text, const SandboxPolicy& policy);
// With `home` in place of the process's home directory (empty: none).
std::string redact_host_paths(std::string_view text, const SandboxPolicy& policy, std::string_view home);

}  // namespace hadrel::agent_core
