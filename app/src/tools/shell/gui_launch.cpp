#include <hadrel_lib/tools/shell/gui_launch.hpp>

#include <filesystem>
#include <optional>

#include <sys/wait.h>

#include <fmt/format.h>

#include <hadrel_agent_core/sandbox/sandbox_messages.hpp>
#include <hadrel_agent_core/shell/simple_command.hpp>
#include <hadrel_lib/tools/shell/child_run.hpp>
#include <hadrel_lib/tools/shell/shell_executors.hpp>
#include <hadrel_util/process_runner.hpp>

namespace hadrel::app::shell_tool {

namespace gui_launch_detail {

// An opener may keep running for hours; its reaper thread waits for it.
constexpr auto kOpenerBound = std::chrono::hours(24 * 365);

// Starts the opener on a thread of its own that reaps it whenever it ends.
std::shared_ptr<ChildRun> start_opener(const PreparedChild& child) {
  auto launch = std::make_shared<ChildRun>();
  util::ProcessIo io;
  io.capture_cap = 0;
  start_child_run(launch, child.command, kOpenerBound, std::move(io));
  return launch;
}

}  // namespace gui_launch_detail

std::expected<PreparedChild, std::string> prepare_gui_child(std::string_view text, std::string_view cwd,
                                                            const tools_core::ToolContext& context) {
  // Only plain words go to the opener directly; anything a shell would expand or group goes through one.
  auto words = text.find_first_of("$`*?~[{()\\") == std::string_view::npos ? agent_core::simple_command_words(text)
                                                                              : std::nullopt;
  if (!words) return prepare_shell_child(text, cwd, context);
  auto command = std::make_shared<util::ProcessCommand>();
  command->program = "/bin/sh";
  // The words reach the opener as arguments of "exec"; the shell interprets none of them.
  command->args = {"-c", "exec \"$0\" \"$@\" </dev/null >/dev/null 2>&1"};
  command->args.insert(command->args.end(), words->begin(), words->end());
  command->working_dir = std::filesystem::path(std::string(cwd));
  command->env = {{"HADREL_STDIO_TOKEN", std::nullopt}, {"HADREL_STDIO_INTERRUPTED_RUNS", std::nullopt}};
  PreparedChild prepared;
  prepared.command = std::move(command);
  prepared.text = std::string(text);
  return prepared;
}

tools_core::ToolOutput launch_gui_command(const PreparedChild& child, std::string_view command_text,
                                          std::string_view sandbox_mode, std::chrono::milliseconds wait) {
  using namespace gui_launch_detail;
  std::string first_error;
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto launch = start_opener(child);
    std::unique_lock lock(launch->mutex);
    if (!launch->wait_started(lock)) {
      const std::string error = launch->result && !*launch->result ? launch->result->error().message : "spawn failed";
      if (attempt == 0) {
        first_error = error;
        continue;
      }
      return tools_core::tool_output_error(
          agent_core::sandbox_start_failed_message(fmt::format("GUI 打开：{}; retry: {}", first_error, error), sandbox_mode));
    }
    const bool ended = launch->changed.wait_for(lock, wait, [&] { return launch->done; });
    if (!ended) {
      return tools_core::tool_output_text(fmt::format(
          "(exit 0)\n[exit code: 0]\nnote: launched GUI (pid={}, still running); not a background job — do not "
          "job_output.\ncommand: {}",
          launch->pid, command_text));
    }
    const auto& result = *launch->result;
    if (!result) {
      return tools_core::tool_output_error(
          agent_core::sandbox_start_failed_message("GUI 打开 wait：" + result.error().message, sandbox_mode));
    }
    const int status = result->status;
    if (!WIFEXITED(status) || WEXITSTATUS(status) == 0) {
      return tools_core::tool_output_text(fmt::format(
          "(exit 0)\n[exit code: 0]\nnote: launched GUI (pid={}); not a background job — do not job_output.\ncommand: {}",
          launch->pid, command_text));
    }
    return tools_core::tool_output_error(fmt::format(
        "(exit {0})\n[exit code: {0}]\nnote: GUI launcher exited non-zero.\ncommand: {1}", WEXITSTATUS(status),
        command_text));
  }
  return tools_core::tool_output_error(agent_core::sandbox_start_failed_message("GUI 打开：" + first_error, sandbox_mode));
}

}  // namespace hadrel::app::shell_tool
