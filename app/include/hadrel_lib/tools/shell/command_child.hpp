// The child process of one command line: the line rewritten for the managed
// runtimes and run through "sh -c", or started directly when it is one
// managed command; the environment of the run's skills and managed runtimes;
// for a managed Python start, the module path of its script and work directory.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <hadrel_hooks/child_command.hpp>
#include <hadrel_tools_core/types/tool_context.hpp>

namespace hadrel::app::shell_tool {

struct CommandChild {
  hooks::ChildCommand child;
  std::string executor;  // "executor=sh" or the managed plan's word
};

// Not yet sandboxed; the caller applies the run's sandbox to it.
CommandChild build_command_child(std::string_view text, std::string_view cwd, const tools_core::ToolContext& context);

// `PYTHONPATH` for a managed Python start: the directory of the script it runs,
// the directory of a module (-m) found under `work_dir`, `work_dir`, then
// `inherited` when not empty; ":"-joined, without repeats.
std::string managed_python_path(const std::vector<std::string>& args, const std::filesystem::path& work_dir,
                                const std::optional<std::string>& inherited);

}  // namespace hadrel::app::shell_tool
