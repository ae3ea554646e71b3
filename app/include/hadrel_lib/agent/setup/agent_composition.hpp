// The run's agent composition: the trusted bundle document (the file named by
// HADREL_AGENT_BUNDLES_PATH, else the built-in document) parsed once per run
// and cached in the run's cell. Failures are not cached.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <hadrel_product_shell/plugins/agent_profile.hpp>
#include <hadrel_types/shared_enums.hpp>

namespace hadrel::app::agent_setup {

inline constexpr std::string_view kAgentBundlesPathEnv = "HADREL_AGENT_BUNDLES_PATH";
inline constexpr std::string_view kAgentBundleReadFailed = "读取可信 Agent bundle 失败: ";
inline constexpr std::string_view kAgentProfileParseFailed = "Agent Profile 解析失败: ";
inline constexpr std::string_view kAgentHostSurface = "stdio";
inline constexpr std::string_view kProductDisplayName = "Tolvane";

using SharedComposition = std::shared_ptr<const product_shell::plugins::AgentComposition>;

// The composition cache of one run. Safe for concurrent use: the lock
// serialises loads, so concurrent callers parse the document once.
struct AgentCompositionCell {
  std::mutex mutex;
  SharedComposition composition;
};

// The built-in bundle document with the display name put into the
// skill-learning guidance.
std::string builtin_agent_bundle_document(std::string_view display_name = kProductDisplayName);

// Reads an environment variable; none when unset. Tests pass their own.
using EnvReader = std::function<std::optional<std::string>(std::string_view name)>;

// The composition a load of the run has cached; none before the first.
SharedComposition cached_agent_composition(AgentCompositionCell& cell);

std::expected<SharedComposition, std::string> load_agent_composition(AgentCompositionCell& cell, types::RunSource source,
                                                                     const EnvReader& env = {});

}  // namespace hadrel::app::agent_setup
