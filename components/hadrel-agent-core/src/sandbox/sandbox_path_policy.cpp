#include <hadrel_agent_core/sandbox/sandbox_path_policy.hpp>

#include <algorithm>
#include <array>
#include <mutex>

#include <hadrel_util/text.hpp>

namespace hadrel::agent_core {

namespace {
constexpr std::array<std::string_view, 6> kSandboxModeNames = {"off",       "workspace", "workspace_deny",
                                                               "read_only", "strict",    "isolated"};
constexpr std::array<std::string_view, 5> kSandboxBackendNames = {"auto", "host_policy", "os_worker", "docker",
                                                                  "remote"};
constexpr std::string_view kDeniedFooterHead = "[sandbox: file access denied under ";
}  // namespace

std::string_view sandbox_mode_name(SandboxMode mode) noexcept {
  return kSandboxModeNames[static_cast<std::size_t>(mode) % kSandboxModeNames.size()];
}

std::string_view sandbox_backend_name(SandboxBackend backend) noexcept {
  return kSandboxBackendNames[static_cast<std::size_t>(backend) % kSandboxBackendNames.size()];
}

std::vector<std::string> GuardedPathList::snapshot() const {
  std::shared_lock lock(mutex_);
  return paths_;
}

bool GuardedPathList::push_unique(std::string path) {
  std::unique_lock lock(mutex_);
  if (std::find(paths_.begin(), paths_.end(), path) != paths_.end()) return false;
  paths_.push_back(std::move(path));
  return true;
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
