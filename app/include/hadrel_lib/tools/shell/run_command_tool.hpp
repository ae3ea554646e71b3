// The built-in tool `run_command`: its definition and schema, the reading of
// its arguments, the permission profile from the command's risk verdict, and
// the execution of one call: admission checks in a fixed order, the working
// directory, then the and-chain or the single-command executor in the
// foreground under the call's deadline with live output, or as a background
// job of the run.
// Stateless: one instance serves every run.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include <hadrel_tools_core/types/agent_tool.hpp>

namespace hadrel::app::shell_tool {

inline constexpr std::uint64_t kDefaultTimeoutMs = 60'000;
inline constexpr std::uint64_t kMinTimeoutMs = 1'000;
inline constexpr std::uint64_t kMaxTimeoutMs = 300'000;

struct RunCommandArgs {
  std::string command;  // as sent, not trimmed
  std::uint64_t timeout_ms = kDefaultTimeoutMs;
  bool background = false;
};

tools_core::ToolDefinition run_command_definition();

// The arguments, or the error output that ends the call before anything starts.
std::expected<RunCommandArgs, tools_core::ToolOutput> read_run_command_args(const nlohmann::json& arguments);

// `HADREL_SHELL_COMPAT`: on unless "0", "false" or "off" (trimmed, any case).
bool shell_compat_enabled();

class RunCommandTool final : public tools_core::AgentTool {
 public:
  std::optional<std::uint64_t> definition_version() const override { return 0; }  // a fixed definition
  tools_core::ToolDefinition definition() const override;
  boost::asio::awaitable<tools_core::PermissionProfileResult> permission_profile(
      const nlohmann::json& arguments, const tools_core::ToolContext& context) const override;
  boost::asio::awaitable<tools_core::ToolOutput> execute(nlohmann::json arguments,
                                                         const tools_core::ToolContext& context) const override;
};

std::shared_ptr<tools_core::AgentTool> make_run_command_tool();

// The execution of one call on the calling thread (the tool runs it on the
// blocking pool). `abandoned` is asked with the run's stop while a child runs.
tools_core::ToolOutput execute_run_command(const nlohmann::json& arguments, const tools_core::ToolContext& context,
                                           const std::function<bool()>& abandoned = {});

}  // namespace hadrel::app::shell_tool
