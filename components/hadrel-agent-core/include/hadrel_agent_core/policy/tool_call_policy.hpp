// Small policy answers about one tool call that several run stages share:
// which tool names only read, and the refusal of a run's permission or run
// mode for a call that is not read-only. Pure; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace hadrel::agent_core {

// The 48 read-only tool names (web, files, memory, knowledge, desktop
// observation, sub-agent status, browser reads and the knowledge base).
bool is_readonly_tool(std::string_view tool_name) noexcept;

// None for a read-only call. The explore permission mode refuses every other
// call; a run in run mode "plan" refuses writes.
std::optional<std::string> mode_refusal(std::string_view permission_mode, std::string_view run_mode, bool read_only);

}  // namespace hadrel::agent_core
