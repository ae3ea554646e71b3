// The text-only checks that `run_command` runs before it starts anything: the
// restricted-mode command policy, the desktop-automation guard, the shell
// constructs the executors do not support, long-running servers, and the
// admission of background jobs. Each answers nothing or a refusal text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <hadrel_tools_core/types/tool_context.hpp>

namespace hadrel::app::shell_tool {

inline constexpr std::size_t kRunJobLimit = 4;

// True for the mode words of the read-only and explore modes.
bool is_restricted_mode_word(std::string_view mode_word);
// Only for restricted modes; the caller wraps the refusal as "拒绝执行（受限级命令策略）：{0}".
std::optional<std::string> check_restricted_command(std::string_view command);
// The label of the first desktop-automation rule the command matches.
std::optional<std::string_view> match_desktop_automation(std::string_view command);
// No computer-use service reaches the tool context in this build: always off.
bool computer_use_enabled(const tools_core::ToolContext& context);
// The refusal of a desktop-automation command while computer use is on.
std::optional<std::string> check_desktop_automation(std::string_view command, const tools_core::ToolContext& context);
std::optional<std::string> check_shell_constructs(std::string_view command);
std::optional<std::string> check_long_running_server(std::string_view command);
// `running_run_jobs` is the run's count of unfinished background jobs.
std::optional<std::string> check_background_admission(std::string_view command, const tools_core::ToolContext& context,
                                                       std::size_t running_run_jobs);

}  // namespace hadrel::app::shell_tool
