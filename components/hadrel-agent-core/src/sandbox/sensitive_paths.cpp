#include <hadrel_agent_core/sandbox/sensitive_paths.hpp>

#include <array>
#include <filesystem>
#include <system_error>

#include <hadrel_agent_core/sandbox/tool_path_access.hpp>
#include <hadrel_util/text.hpp>

#include "path_join.hpp"

namespace hadrel::agent_core {

namespace sensitive_paths_detail {

// Credential stores under the home directory.
constexpr std::array<std::string_view, 7> kHomeCredentials = {".ssh",  ".aws",    ".gnupg", ".config/gcloud",
                                                              ".kube", ".docker", ".netrc"};
constexpr std::array<std::string_view, 7> kSystemDirs = {"/System", "/private/etc", "/etc", "/usr/bin",
                                                         "/usr/sbin", "/bin",       "/sbin"};
constexpr std::array<std::string_view, 2> kSystemKeychains = {"/Library/Keychains", "/System/Library/Keychains"};
constexpr std::array<std::string_view, 6> kHomeLibrary = {
    "Library/Keychains",
    "Library/Application Support/Google/Chrome",
    "Library/Application Support/Microsoft Edge",
    "Library/Application Support/BraveSoftware/Brave-Browser",
    "Library/Application Support/Firefox/Profiles",
    "Library/LaunchAgents"};
constexpr std::array<std::string_view, 3> kSystemAgents = {"/Library/LaunchAgents", "/Library/LaunchDaemons",
                                                           "/System/Library/LaunchDaemons"};
// The same kinds of places as Linux desktops keep them: key rings and password
// stores, browser profiles, per-user start-up entries.
constexpr std::array<std::string_view, 12> kLinuxHome = {
    ".docker/config.json",
    ".local/share/keyrings",
    ".password-store",
    ".config/google-chrome",
    ".config/chromium",
    ".config/microsoft-edge",
    ".config/BraveSoftware/Brave-Browser",
    ".mozilla/firefox",
    ".config/autostart",
    ".config/systemd/user",
    ".git-credentials",
    ".config/gh"};
constexpr std::array<std::string_view, 3> kLinuxSystem = {"/etc/shadow", "/lib/systemd/system",
                                                          "/usr/lib/systemd/system"};

// Nothing without a directory.
std::string join(std::string_view dir, std::string_view rest) {
  return dir.empty() ? std::string() : path_text::join_path(dir, rest);
}

std::string cwd_or_dot() {
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  return ec ? std::string(".") : cwd.string();
}

bool matches(std::string_view path, std::string_view root) {
  if (path == root) return true;
  if (!path.starts_with(root)) return false;
  const char next = path[root.size()];
  return next == '/' || next == '\\';
}

}  // namespace sensitive_paths_detail

std::vector<std::string> sensitive_root_list(std::string_view home, std::string_view data_dir) {
  using namespace sensitive_paths_detail;
  std::vector<std::string> roots;
  auto add = [&roots](std::string path) {
    if (!path.empty()) roots.push_back(std::move(path));
  };
  for (const std::string_view rel : kHomeCredentials) add(join(home, rel));
  for (const std::string_view abs : kSystemDirs) add(std::string(abs));
  for (const std::string_view abs : kSystemKeychains) add(std::string(abs));
  for (const std::string_view rel : kHomeLibrary) add(join(home, rel));
  for (const std::string_view abs : kSystemAgents) add(std::string(abs));
  for (const std::string_view rel : kLinuxHome) add(join(home, rel));
  for (const std::string_view abs : kLinuxSystem) add(std::string(abs));
  // The core's own vault keys.
  add(join(data_dir, "secrets"));
  return roots;
}

std::string absolute_normalized(std::string_view path) {
  std::string out = normalize_under(sensitive_paths_detail::cwd_or_dot(), path);
  while (out.size() > 1 && (out.back() == '/' || out.back() == '\\')) out.pop_back();
  return out;
}

SensitiveRoots::SensitiveRoots(std::vector<std::string> roots) : listed_(std::move(roots)) {
  forms_.reserve(listed_.size());
  for (const std::string& root : listed_) {
    std::vector<std::string> forms{absolute_normalized(root)};
    // A root reached through a link (a home on another volume, /bin -> usr/bin)
    // must also match the resolved paths the check compares.
    if (auto identity = canonicalize_grant_path(forms.front())) {
      std::string resolved = absolute_normalized(identity->canonical);
      if (resolved != forms.front()) forms.push_back(std::move(resolved));
    }
    forms_.push_back(std::move(forms));
  }
}

std::optional<std::string> SensitiveRoots::find(std::string_view path) const {
  const std::string normalized = absolute_normalized(path);
  for (std::size_t i = 0; i < listed_.size(); ++i) {
    for (const std::string& form : forms_[i]) {
      if (sensitive_paths_detail::matches(normalized, form)) return listed_[i];
    }
  }
  return std::nullopt;
}

const SensitiveRoots& sensitive_roots() {
  static const SensitiveRoots roots(sensitive_root_list(util::env_var("HOME").value_or(std::string()),
                                                        util::env_var("HADREL_DATA_DIR").value_or(std::string())));
  return roots;
}

std::optional<std::string> find_sensitive_root(std::string_view path) { return sensitive_roots().find(path); }

}  // namespace hadrel::agent_core
