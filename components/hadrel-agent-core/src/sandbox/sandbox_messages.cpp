#include <hadrel_agent_core/sandbox/sandbox_messages.hpp>

#include <hadrel_agent_core/sandbox/sandbox_path_policy.hpp>
#include <hadrel_util/text.hpp>

namespace hadrel::agent_core {

namespace {
constexpr std::string_view kRunnerFooterHead = "[sandbox: runner failed under ";
constexpr std::string_view kEscalationNotice =
    "[sandbox: escalation available — retry this exact command after the folder is authorized; do not invent "
    "another command]";
}  // namespace

std::string sandbox_runner_failed_message(std::string_view text, std::string_view mode_name) {
  if (text.find(kRunnerFooterHead) != std::string_view::npos) return std::string(text);
  const std::string_view mode = util::is_blank(mode_name) ? std::string_view("workspace") : mode_name;
  std::string out(text);
  out += '\n';
  out += kRunnerFooterHead;
  out += mode;
  out += " mode — the command did not run]";
  return out;
}

std::string sandbox_start_failed_message(std::string_view error, std::string_view mode_name) {
  std::string text = "(exit ?)\nerror: 无法启动命令：";
  text += error;
  return sandbox_runner_failed_message(text, mode_name);
}

std::string sandbox_os_refused_message(std::string_view error, std::string_view mode_name) {
  std::string text = "拒绝执行（OS 沙箱）：";
  text += error;
  return sandbox_runner_failed_message(text, mode_name);
}

std::string annotate_sandbox_denial(std::string_view text, std::string_view mode_name, const SandboxAccess& access) {
  std::string out(text);
  const std::string_view label = access.label ? std::string_view(*access.label) : std::string_view{};
  const bool file_access = access.not_liftable || !access.label || (label.size() > 2 && label.starts_with("fs.")) ||
                           label.find("write") != std::string_view::npos;
  if (file_access) out = sandbox_denied_message(out, mode_name);
  if (label == "fs.write:external" && !access.not_liftable && !access.no_approval &&
      out.find(kEscalationNotice) == std::string::npos) {
    out += '\n';
    out += kEscalationNotice;
  }
  return out;
}

}  // namespace hadrel::agent_core
