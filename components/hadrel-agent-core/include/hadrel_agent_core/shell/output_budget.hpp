// The byte budget of one tool's output in the model's context, from the
// context window, the run's explicit limit, a share of the window and per-tool
// overrides. Pure; never fails: an unusable input falls through to the next rule.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace hadrel::agent_core {

inline constexpr std::uint64_t kToolOutputBudgetMin = 4000;
inline constexpr std::uint64_t kToolOutputBudgetMax = 512000;
inline constexpr std::uint64_t kToolOutputBudgetWithoutWindow = 64000;

// `overrides` maps a tool name, a prefix ending in "*", or "*" to "25%", "8k",
// "2m" or a plain byte count. A context window of 0 means unknown.
std::uint64_t resolve_tool_output_budget(std::uint64_t context_window, std::optional<std::uint64_t> explicit_limit,
                                         std::optional<std::uint8_t> percentage, std::string_view tool_name,
                                         const std::map<std::string, std::string>* overrides);

}  // namespace hadrel::agent_core
