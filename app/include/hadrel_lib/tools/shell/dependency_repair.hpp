// Repair of a command that failed for a missing Python module: the package is
// installed into the managed Python under the data directory, never into a
// system installation, and the same command runs once more within the time it
// has left. Only the packages of the known-module table are installed without
// asking; for any other package (and for every Node package) the model is told
// to run the install itself, which then passes the run's permission checks.
// Blocks its thread: callers run it on the blocking pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <hadrel_lib/tools/shell/shell_executors.hpp>
#include <hadrel_tools_core/types/tool_records.hpp>

namespace hadrel::util {
struct ProcessCommand;
}  // namespace hadrel::util

namespace hadrel::app::shell_tool {

inline constexpr auto kInstallTimeout = std::chrono::seconds(180);
// First runs whose two streams hold this much or more are not run again.
inline constexpr std::size_t kRerunOutputLimit = 16'385;

struct DependencyRepairOutcome {
  enum class Kind { installed, note_only, failed, nothing } kind = Kind::nothing;
  std::string note;
};

enum class RepairBudgetPhase { before_repair, repairing, before_retry };

struct DependencyRepairRequest {
  std::string_view first_output;  // the failed run's answer as composed so far
  std::string_view stdout_text;
  std::string_view stderr_text;
  std::string_view command;
  std::string_view work_dir;
  Clock::time_point deadline;
  std::optional<std::string> first_executor;
  const ShellCall* call = nullptr;  // the call's context and stop, for the second run
};

// None: nothing to repair, the caller keeps its answer. Otherwise the answer
// that replaces it.
std::optional<tools_core::ToolOutput> repair_managed_dependency(const DependencyRepairRequest& request);

// None when `attempt_deadline` passed first (the install child is then killed).
std::optional<DependencyRepairOutcome> attempt_dependency_install(std::string_view command, std::string_view failure_text,
                                                                  std::string_view work_dir,
                                                                  Clock::time_point attempt_deadline,
                                                                  const std::function<bool()>& stopped = {});

tools_core::ToolOutput dependency_budget_exhausted_output(std::string_view first_text, RepairBudgetPhase phase);

// The pip package of a missing top-level module of the known-module table.
std::optional<std::string_view> known_module_package(std::string_view module);
std::optional<std::filesystem::path> find_local_module(const std::filesystem::path& dir, std::string_view module);
bool is_installable_package_name(std::string_view name);

struct InstallRun {
  enum class Kind { succeeded, failed, attempt_deadline } kind = Kind::succeeded;
  std::string failure;  // for `failed`
};
// Runs an installer under the smaller of `timeout` and the attempt deadline.
InstallRun run_install_command(const util::ProcessCommand& command, std::string_view label,
                               std::chrono::milliseconds timeout, Clock::time_point attempt_deadline,
                               const std::function<bool()>& stopped = {});

}  // namespace hadrel::app::shell_tool
