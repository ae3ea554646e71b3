// The short texts that mark sandbox refusals in tool output: the runner
// failure footer, the start and OS refusals, and the annotation of a denial
// with the escalation notice. Pure functions. The file-access footer itself is
// `sandbox_denied_message` of sandbox_path_policy.hpp.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace hadrel::agent_core {

// The text, a line feed and "[sandbox: runner failed under <mode> mode — the
// command did not run]"; a blank mode name reads "workspace"; a text that
// already carries the footer is returned unchanged.
std::string sandbox_runner_failed_message(std::string_view text, std::string_view mode_name);

// The runner footer on "(exit ?)\nerror: 无法启动命令：<error>".
std::string sandbox_start_failed_message(std::string_view error, std::string_view mode_name);

// The runner footer on "拒绝执行（OS 沙箱）：<error>".
std::string sandbox_os_refused_message(std::string_view error, std::string_view mode_name);

// What a refused tool call was asking for.
struct SandboxAccess {
  std::optional<std::string> label;  // the tool's access label, e.g. "fs.write:external"
  bool not_liftable = false;         // no folder authorisation could lift the refusal
  bool no_approval = false;          // no approval can be asked for
};

// The denial footer for file-access refusals, and the escalation notice for a
// write outside the workspace that the user could authorise.
std::string annotate_sandbox_denial(std::string_view text, std::string_view mode_name, const SandboxAccess& access);

}  // namespace hadrel::agent_core
