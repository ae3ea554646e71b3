// GUI launch: a command that only opens a document or program on the desktop
// (xdg-open on Linux) starts detached in its own process group with no output
// captured and answers within 1.5 seconds with its pid; no job is created.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include <expected>

#include <hadrel_tools_core/types/tool_context.hpp>
#include <hadrel_tools_core/types/tool_records.hpp>

namespace hadrel::app::shell_tool {

struct PreparedChild;

inline constexpr std::chrono::milliseconds kGuiLaunchWait{1500};

// The opener's child. A plain opener line (words only: no shell operator,
// expansion or glob) runs its program directly, outside the sandbox since the
// program it opens belongs to the desktop, with every standard stream on the
// null device and the host's stdio credentials removed. Any other line runs
// as an ordinary sandboxed shell command, so nothing it chains escapes the
// run's sandbox; the error is the sandbox's refusal.
std::expected<PreparedChild, std::string> prepare_gui_child(std::string_view text, std::string_view cwd,
                                                            const tools_core::ToolContext& context);

tools_core::ToolOutput launch_gui_command(const PreparedChild& child, std::string_view command_text,
                                          std::string_view sandbox_mode,
                                          std::chrono::milliseconds wait = kGuiLaunchWait);

}  // namespace hadrel::app::shell_tool
