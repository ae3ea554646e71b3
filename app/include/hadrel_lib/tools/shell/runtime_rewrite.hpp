// The runtime policy between `run_command` and its executors: runtime
// variables in command text ($NAME, ${NAME}, %NAME%, $env:NAME) expanded into
// quoted values, bare runtime words (python, pip, node, npm, ffmpeg, ...)
// rewritten to the managed executables, the direct start of a simple command
// under a managed runtime, the harmless redirections an and-chain may hold,
// and the answer for a managed runtime that is not ready. Text operations are
// pure and never refuse a command: what they do not understand stays as
// written. Safe for concurrent use.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <hadrel_agent_core/shell/python_isolation.hpp>
#include <hadrel_tools_core/types/tool_records.hpp>

namespace hadrel::app::shell_tool {

// The value of one of the 26 runtime variable names (any ASCII case; a short
// name stands for its long form): the process environment of the long form,
// then of the name as written, then the managed runtime environment (long
// form first). The skills directory of the installation is not part of this
// build and adds nothing.
std::optional<std::string> runtime_variable_value(std::string_view name);

// The text to insert for a value: inside double quotes with its double quotes
// doubled; outside, as it stands unless it holds white space or one of
// " % & ( ) < > ^ |, then doubled and wrapped in double quotes.
std::string quote_runtime_value(std::string_view value, bool in_double_quotes);

using RuntimeVariableLookup = std::function<std::optional<std::string>(std::string_view)>;

// Every recognised reference replaced by its value; the rest unchanged.
std::string expand_runtime_variables(std::string_view command, const RuntimeVariableLookup& lookup = runtime_variable_value);

// The path, in double quotes when it holds a space or a parenthesis.
std::string quote_path_for_shell(const std::filesystem::path& path);

// Bare runtime words replaced by the quoted managed executables ("pip" by the
// managed Python and " -m pip"), except after the first inline-code
// interpreter call (python -c, node -e) and for a pip that follows -m; then
// the Python options isolated.
std::string rewrite_runtime_command(std::string_view command);

// A direct start for the command, also once trailing redirections to the null
// device (at most four) are cut off; none when it is not one managed command.
std::optional<agent_core::ManagedExecPlan> plan_managed_command(std::string_view command);

// The length of the harmless redirection (to the null device or a stream
// duplication, with an optional 1 or 2 before it) at `index`, if one starts there.
std::optional<std::size_t> null_redirection_length(std::string_view command, std::size_t index);

// The error output for a command skipped because its managed runtime is not
// ready: a compact JSON envelope whose keys are in byte order.
tools_core::ToolOutput resource_unavailable_output(std::string_view runtime_key, std::string_view code,
                                                   std::string_view retry_condition, std::string_view message);

// Registers `data_dir`/runtimes as the provisioned runtime root.
void register_runtime_root(const std::filesystem::path& data_dir);

}  // namespace hadrel::app::shell_tool
