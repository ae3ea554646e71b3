// The gate between a command's admission and its start: which managed
// runtimes the command needs, making each one ready within the command's
// time (waiting for a first installation, with progress events), or the
// structured error output that the call answers without starting anything.
// Blocks its thread while it waits: callers run it on the blocking pool.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <hadrel_tools_core/types/tool_context.hpp>
#include <hadrel_tools_core/types/tool_records.hpp>

namespace hadrel::app::shell_tool {

inline constexpr auto kPreparationCap = std::chrono::seconds(3600);
inline constexpr std::uint64_t kGroupBMinimumMs = 15'000;

struct RuntimePreparationBudget {
  using Clock = std::chrono::steady_clock;
  // Bound of a wait for a Python, Node, pandoc or uv installation; a wait that
  // ends with the installation finished moves `command_deadline` by its length.
  std::optional<Clock::time_point> preparation_cap;
  Clock::time_point command_deadline;
};

// The runtime keys the two texts need, in testing order.
std::vector<std::string> needed_runtime_keys(std::string_view command_text, std::string_view model_text);

// None: proceed (the budget's deadline as it now stands bounds the command).
// Otherwise the output the call answers; nothing was started. `stopped` is the
// run's cancellation, asked about every 10 ms during a wait.
std::optional<tools_core::ToolOutput> prepare_managed_runtimes(std::string_view command_text,
                                                               std::string_view model_text,
                                                               const tools_core::ToolContext& context,
                                                               RuntimePreparationBudget& budget,
                                                               const std::function<bool()>& stopped);

}  // namespace hadrel::app::shell_tool
