#include <hadrel_agent_core/sandbox/sandbox_path_policy.hpp>

#include <array>

#include <hadrel_util/text.hpp>

namespace hadrel::agent_core {

namespace {
constexpr std::array<std::string_view, 6> kSandboxModeNames = {"off",       "workspace", "workspace_deny",
                                                               "read_only", "strict",    "isolated"};
constexpr std::string_view kDeniedFooterHead = "[sandbox: file access denied under ";
}  // namespace

std::string_view sandbox_mode_name(SandboxMode mode) noexcept {
  return kSandboxModeNames[static_cast<std::size_t>(mode) % kSandboxModeNames.size()];
}

std::string sandbox_denied_message(std::string_view text, std::string_view mode_name) {
  const std::string_view mode = util::trim_unicode(mode_name);
  if (mode.empty() || mode == "off" || text.find(kDeniedFooterHead) != std::string_view::npos) {
    return std::string(text);
  }
  std::string out(text);
  out += '\n';
  out += kDeniedFooterHead;
  out += mode_name;
  out += " mode]";
  return out;
}

}  // namespace hadrel::agent_core
