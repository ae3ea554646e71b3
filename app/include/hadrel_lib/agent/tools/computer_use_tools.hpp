// The computer-use tools a run gets when it may operate the desktop, the
// advance gate that chooses between the two "advance" tools and the low-level
// browser actions, and the run-scoped computer-use port. Thread-safe.
#pragma once

#include <array>
#include <memory>
#include <string_view>

#include <hadrel_lib/agent/tools/builtin_tool_registry.hpp>
#include <hadrel_lib/computer_use/run_port.hpp>

namespace hadrel::app::agent_tools {

inline constexpr std::array<std::string_view, 9> kComputerUseToolNames = {
    "find_roots", "observe_ui", "search_ui", "expand_ui", "inspect_ui", "act_ui", "read_text", "wait_for",
    "computer_advance"};

// The computer-use tools of this build in the order above (none is built yet,
// so the production list is empty).
ToolList computer_use_tools();
ToolList computer_use_tools_with(const BuiltinToolMakers& makers);

// "computer_advance" only in advance mode; in advance mode the six low-level
// browser actions are refused, outside it "browser_advance"; every other name passes.
bool advance_gate_allows(std::string_view name, bool advance_mode) noexcept;
void apply_advance_gate(ToolList& tools, bool advance_mode);

// The run's port, or none: without a service silently, on a failure with the
// warning "[computer-use] run-scoped port unavailable; computer use disabled for this run".
std::shared_ptr<computer_use::RunComputerUsePort> open_run_computer_use_port(
    computer_use::ComputerUseService* service, const computer_use::RunComputerUseIdentity& identity);

}  // namespace hadrel::app::agent_tools
