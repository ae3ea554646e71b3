#include <hadrel_agent_core/sandbox/tool_path_access.hpp>

#include <array>
#include <filesystem>
#include <system_error>

#include <hadrel_util/text.hpp>

#include "path_join.hpp"

namespace hadrel::agent_core {

namespace workspace_path_detail {

using path_text::join_path;

struct KnownFolder {
  std::string_view dir_name;  // under the home directory
  std::array<std::string_view, 2> aliases;
};

constexpr std::array<KnownFolder, 4> kKnownFolders = {{
    {"Desktop", {"Desktop", "桌面"}},
    {"Downloads", {"Downloads", "下载"}},
    {"Documents", {"Documents", "文档"}},
    {"Pictures", {"Pictures", "图片"}},
}};

constexpr std::array<std::string_view, 8> kHomePrefixes = {"~/",       "~\\",       "$home/",         "$home\\",
                                                           "${home}/", "${home}\\", "%userprofile%/", "%userprofile%\\"};
constexpr std::array<std::string_view, 4> kHomeWords = {"~", "$home", "${home}", "%userprofile%"};

bool is_ascii(std::string_view text) noexcept {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

bool entry_exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found && !ec;
}

// The real folder meant by a leading user-folder name ("桌面/a.txt"), unless the
// base directory holds an entry of that name.
std::optional<std::string> resolve_known_folder_alias(std::string_view text, std::string_view base,
                                                      std::string_view home) {
  text = util::trim_unicode(text);
  if (text.empty() || home.empty()) return std::nullopt;
  const std::size_t sep = text.find_first_of("/\\");
  if (sep == 0) return std::nullopt;
  const std::string_view first = sep == std::string_view::npos ? text : text.substr(0, sep);
  const std::string_view rest = sep == std::string_view::npos ? std::string_view{} : text.substr(sep + 1);
  if (first == "." || first == "..") return std::nullopt;
  for (const KnownFolder& folder : kKnownFolders) {
    for (const std::string_view alias : folder.aliases) {
      const bool match = is_ascii(alias) ? util::ascii_lower(alias) == util::ascii_lower(first) : alias == first;
      if (!match) continue;
      if (entry_exists(join_path(base, first))) return std::nullopt;
      return join_path(join_path(home, folder.dir_name), rest);
    }
  }
  return std::nullopt;
}

std::optional<std::string> expand_home_form(std::string_view candidate, std::string_view home) {
  if (home.empty()) return std::nullopt;
  const std::string lower = util::ascii_lower(candidate);
  for (const std::string_view prefix : kHomePrefixes) {
    if (lower.starts_with(prefix)) return join_path(home, candidate.substr(prefix.size()));
  }
  for (const std::string_view word : kHomeWords) {
    if (lower == word) return std::string(home);
  }
  return std::nullopt;
}

}  // namespace workspace_path_detail

std::string resolve_workspace_path(std::string_view text, std::string_view workspace_root, std::string_view home) {
  using namespace workspace_path_detail;
  std::string_view inner = util::trim_unicode(text);
  if (inner.size() >= 2 && inner.front() == inner.back() && (inner.front() == '"' || inner.front() == '\'')) {
    inner = util::trim_unicode(inner.substr(1, inner.size() - 2));
  }
  if (inner.empty()) return std::string(text);

  std::string candidate = resolve_known_folder_alias(inner, workspace_root, home).value_or(std::string(inner));
  if (auto expanded = expand_home_form(candidate, home)) {
    candidate = std::move(*expanded);
    // "~/下载/a.txt" names the real Downloads folder.
    std::string_view below_home = candidate;
    below_home.remove_prefix(home.size());
    while (!below_home.empty() && (below_home.front() == '/' || below_home.front() == '\\')) below_home.remove_prefix(1);
    if (!below_home.empty()) {
      if (auto folder = resolve_known_folder_alias(below_home, home, home)) candidate = std::move(*folder);
    }
  }
  if (!candidate.empty() && candidate.front() == '/') return candidate;
  return join_path(workspace_root, candidate);
}

std::string resolve_workspace_path(std::string_view text, std::string_view workspace_root) {
  return resolve_workspace_path(text, workspace_root, util::env_var("HOME").value_or(std::string()));
}

}  // namespace hadrel::agent_core
