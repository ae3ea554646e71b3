#include <hadrel_agent_core/sandbox/user_path_grant.hpp>

#include <array>
#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>

#include <pwd.h>
#include <unistd.h>

#include <hadrel_agent_core/sandbox/path_rules.hpp>
#include <hadrel_agent_core/sandbox/tool_path_access.hpp>
#include <hadrel_util/text.hpp>

#include "../text_chars.hpp"

#include "path_join.hpp"

namespace hadrel::agent_core {

namespace user_path_grant_detail {

constexpr std::array<std::string_view, 8> kHomePrefixes = {"~/",      "~\\",      "$home/",          "$home\\",
                                                           "${home}/", "${home}\\", "%userprofile%/", "%userprofile%\\"};
constexpr std::array<std::string_view, 4> kHomeWords = {"~", "$home", "${home}", "%userprofile%"};

// Texts after a non-ASCII alias that make the occurrence a mention.
constexpr std::array<std::string_view, 19> kAliasFollowers = {
    "上", "的", "里", "中", "文件夹", "/", "\\", "\t", " ", "!", ",", ".", "?", "\u3000", "、", "。", "！", "，", "？"};

bool is_ascii_alnum(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_ascii_text(std::string_view text) {
  for (unsigned char c : text) {
    if (c >= 0x80) return false;
  }
  return true;
}

bool ascii_iequals(std::string_view a, std::string_view b) { return a.size() == b.size() && util::ascii_lower(a) == util::ascii_lower(b); }

bool entry_exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found && !ec;
}

std::string slashes_forward(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

// The last component of a path text; empty when it has none.
std::string_view last_component(std::string_view path) {
  while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
  const std::size_t sep = path.find_last_of("/\\");
  return sep == std::string_view::npos ? path : path.substr(sep + 1);
}

std::mutex& registry_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::map<std::string, std::shared_ptr<const SandboxPolicy>, std::less<>>& registry() {
  static std::map<std::string, std::shared_ptr<const SandboxPolicy>, std::less<>> runs;
  return runs;
}

// The registered policy of the run, or the error of the grant operations.
std::expected<std::shared_ptr<const SandboxPolicy>, std::string> policy_of_run(std::string_view run_id) {
  auto policy = registered_run_sandbox(run_id);
  if (!policy) return std::unexpected(std::string("运行已结束或未登记沙箱策略，请重新发起任务后再授权"));
  return policy;
}

bool names_directory(std::string_view path) {
  std::error_code ec;
  return std::filesystem::status(std::filesystem::path(path), ec).type() != std::filesystem::file_type::regular;
}

}  // namespace user_path_grant_detail

std::string user_home_dir() {
  if (auto home = util::env_var("HOME"); home && !home->empty()) return *home;
  std::array<char, 4096> buffer{};
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr) {
    return found->pw_dir;
  }
  return {};
}

std::vector<KnownUserFolder> known_user_folders(std::string_view home) {
  std::vector<KnownUserFolder> folders;
  if (home.empty()) return folders;
  auto folder = [home](std::string_view name, std::string_view local, bool local_at_end) {
    return KnownUserFolder{path_text::join_path(home, name),
                           {FolderAlias{std::string(name), true}, FolderAlias{std::string(local), local_at_end}}};
  };
  folders.push_back(folder("Desktop", "桌面", true));
  folders.push_back(folder("Downloads", "下载", false));
  folders.push_back(folder("Documents", "文档", false));
  folders.push_back(folder("Pictures", "图片", false));
  return folders;
}

std::vector<KnownUserFolder> known_user_folders() { return known_user_folders(user_home_dir()); }

std::string strip_path_quotes(std::string_view text) {
  const std::string_view trimmed = util::trim_unicode(text);
  if (trimmed.size() >= 2 && (trimmed.front() == '"' || trimmed.front() == '\'') && trimmed.back() == trimmed.front()) {
    return std::string(trimmed.substr(1, trimmed.size() - 2));
  }
  return std::string(trimmed);
}

bool is_absolute_path_text(std::string_view text) {
  const std::string_view t = util::trim_unicode(text);
  if (t.starts_with('/') || t.starts_with("\\\\")) return true;
  const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  return t.size() >= 3 && letter(t[0]) && t[1] == ':' && (t[2] == '/' || t[2] == '\\');
}

std::optional<std::string> resolve_known_folder_alias(std::string_view text, std::string_view base_dir,
                                                      const std::vector<KnownUserFolder>& folders) {
  using namespace user_path_grant_detail;
  const std::string_view t = util::trim_unicode(text);
  if (t.empty()) return std::nullopt;
  const std::size_t sep = t.find_first_of("/\\");
  if (sep == 0) return std::nullopt;
  const std::string_view first = sep == std::string_view::npos ? t : t.substr(0, sep);
  const std::string_view rest = sep == std::string_view::npos ? std::string_view() : t.substr(sep + 1);
  if (first == "." || first == "..") return std::nullopt;
  for (const KnownUserFolder& folder : folders) {
    for (const FolderAlias& alias : folder.aliases) {
      const bool match = is_ascii_text(alias.name) ? ascii_iequals(alias.name, first) : alias.name == first;
      if (!match) continue;
      if (entry_exists(path_text::join_path(base_dir, first))) return std::nullopt;
      return path_text::join_path(folder.path, rest);
    }
  }
  return std::nullopt;
}

std::string expand_user_path(std::string_view text, std::string_view base_dir, std::string_view home) {
  using namespace user_path_grant_detail;
  std::string_view trimmed = util::trim_unicode(text);
  if (trimmed.size() >= 2 && (trimmed.front() == '"' || trimmed.front() == '\'') && trimmed.back() == trimmed.front()) {
    trimmed = util::trim_unicode(trimmed.substr(1, trimmed.size() - 2));
  }
  if (trimmed.empty()) return std::string(text);
  const auto folders = known_user_folders(home);
  std::string candidate = resolve_known_folder_alias(trimmed, base_dir, folders).value_or(std::string(trimmed));
  if (!home.empty()) {
    const std::string lower = util::ascii_lower(candidate);
    bool matched = false;
    for (const std::string_view prefix : kHomePrefixes) {
      if (lower.starts_with(prefix)) {
        candidate = path_text::join_path(home, std::string_view(candidate).substr(prefix.size()));
        matched = true;
        break;
      }
    }
    if (!matched) {
      for (const std::string_view word : kHomeWords) {
        if (lower == word) {
          candidate = std::string(home);
          break;
        }
      }
    }
  }
  if (candidate == trimmed) return std::string(text);
  if (auto alias = resolve_known_folder_alias(candidate, base_dir, folders)) return *alias;
  if (!home.empty() && candidate.starts_with(home)) {
    std::string_view remainder = std::string_view(candidate).substr(home.size());
    while (!remainder.empty() && (remainder.front() == '/' || remainder.front() == '\\')) remainder.remove_prefix(1);
    if (!remainder.empty()) {
      if (auto alias = resolve_known_folder_alias(remainder, base_dir, folders)) return *alias;
    }
  }
  return candidate;
}

std::string expand_user_path(std::string_view text, std::string_view base_dir) {
  return expand_user_path(text, base_dir, user_home_dir());
}

std::string absolutize_user_path(std::string_view base_dir, std::string_view path) {
  if (is_absolute_path_text(path)) return std::string(path);
  return path_text::join_path(base_dir, path);
}

std::string resolve_command_path(std::string_view base_dir, std::string_view raw) {
  return absolutize_user_path(base_dir, expand_user_path(strip_path_quotes(raw), base_dir));
}

bool path_within_ci(std::string_view base, std::string_view candidate) {
  using namespace user_path_grant_detail;
  std::string b = text_chars::unicode_lower(slashes_forward(base));
  const std::string c = text_chars::unicode_lower(slashes_forward(candidate));
  if (b.empty() || c.empty()) return false;
  if (b == c) return true;
  while (!b.empty() && b.back() == '/') b.pop_back();
  b += '/';
  return c.starts_with(b);
}

bool contains_ci(std::string_view haystack, std::string_view needle) {
  using namespace user_path_grant_detail;
  if (needle.empty()) return false;
  if (haystack.find(needle) != std::string_view::npos) return true;
  return text_chars::unicode_lower(haystack).find(text_chars::unicode_lower(needle)) != std::string::npos;
}

bool mentions_known_folder(std::string_view text, const KnownUserFolder& folder) {
  using namespace user_path_grant_detail;
  if (text.empty()) return false;
  const std::string lower_text = util::ascii_lower(text);
  for (const FolderAlias& alias : folder.aliases) {
    const std::string_view name = util::trim_unicode(alias.name);
    if (name.empty()) continue;
    if (!is_ascii_text(name)) {
      std::size_t at = text.find(name);
      while (at != std::string_view::npos) {
        const std::string_view after = text.substr(at + name.size());
        if (after.empty()) {
          if (alias.counts_at_end) return true;
        } else {
          for (const std::string_view follower : kAliasFollowers) {
            if (after.starts_with(follower)) return true;
          }
        }
        at = text.find(name, at + name.size());
      }
      continue;
    }
    const std::string lower_name = util::ascii_lower(name);
    std::size_t at = lower_text.find(lower_name);
    while (at != std::string::npos) {
      const bool before_ok = at == 0 || !is_ascii_alnum(static_cast<unsigned char>(lower_text[at - 1]));
      const std::size_t end = at + lower_name.size();
      const bool after_ok = end >= lower_text.size() || !is_ascii_alnum(static_cast<unsigned char>(lower_text[end]));
      if (before_ok && after_ok) return true;
      at = lower_text.find(lower_name, at + 1);
    }
  }
  return contains_ci(text, folder.path);
}

bool mentions_folder_of_path(std::string_view text, std::string_view path, const std::vector<KnownUserFolder>& folders) {
  for (const KnownUserFolder& folder : folders) {
    if (path_within_ci(folder.path, path) && mentions_known_folder(text, folder)) return true;
  }
  return false;
}

bool mentions_path(std::string_view text, std::string_view path, const std::vector<KnownUserFolder>& folders) {
  using namespace user_path_grant_detail;
  const std::string_view t = util::trim_unicode(text);
  if (t.empty()) return false;
  if (contains_ci(t, path)) return true;
  const std::string_view last = last_component(path);
  if (last.empty() || !util::is_valid_utf8(last) || t.find(last) != std::string_view::npos) {
    return mentions_folder_of_path(t, path, folders);
  }
  return false;
}

bool user_text_mentions_path(std::string_view text, std::string_view path) {
  const auto folders = known_user_folders();
  return mentions_path(text, path, folders) || mentions_folder_of_path(text, path, folders);
}

std::optional<std::string> known_folder_containing(std::string_view path) {
  for (KnownUserFolder& folder : known_user_folders()) {
    if (path_within_ci(folder.path, path)) return std::move(folder.path);
  }
  return std::nullopt;
}

std::vector<std::string> effective_write_roots(const SandboxPolicy& policy) {
  std::vector<std::string> roots = policy.extra_roots;
  for (std::string& grant : policy.user_path_grants.snapshot()) {
    bool listed = false;
    for (const std::string& root : roots) {
      listed = listed || std::filesystem::path(root) == std::filesystem::path(grant);
    }
    if (!listed) roots.push_back(std::move(grant));
  }
  return roots;
}

void register_run_sandbox(std::string_view run_id, std::shared_ptr<const SandboxPolicy> policy) {
  using namespace user_path_grant_detail;
  if (run_id.empty()) return;
  std::shared_ptr<const SandboxPolicy> replaced;
  std::lock_guard lock(registry_mutex());
  auto& runs = registry();
  auto it = runs.find(run_id);
  if (it == runs.end()) {
    runs.emplace(std::string(run_id), std::move(policy));
  } else {
    replaced = std::exchange(it->second, std::move(policy));
  }
}

void unregister_run_sandbox(std::string_view run_id) {
  using namespace user_path_grant_detail;
  std::shared_ptr<const SandboxPolicy> released;
  std::lock_guard lock(registry_mutex());
  auto& runs = registry();
  if (auto it = runs.find(run_id); it != runs.end()) {
    released = std::move(it->second);
    runs.erase(it);
  }
}

std::shared_ptr<const SandboxPolicy> registered_run_sandbox(std::string_view run_id) {
  using namespace user_path_grant_detail;
  std::lock_guard lock(registry_mutex());
  auto& runs = registry();
  auto it = runs.find(run_id);
  return it == runs.end() ? nullptr : it->second;
}

std::expected<std::string, std::string> grant_run_access_directory(std::string_view run_id, std::string_view path) {
  using namespace user_path_grant_detail;
  const std::string_view id = util::trim_unicode(run_id);
  if (id.empty()) return std::unexpected(std::string("缺少 runId"));
  const std::string_view p = util::trim_unicode(path);
  if (p.empty()) return std::unexpected(std::string("缺少路径"));
  const std::string directory = target_grant_root(p, names_directory(p));
  if (directory.empty()) return std::unexpected(std::string("无效授权目录"));
  auto policy = policy_of_run(id);
  if (!policy) return std::unexpected(std::move(policy.error()));
  add_user_path_grant((*policy)->access_grants, directory);
  return directory;
}

std::expected<std::string, std::string> grant_run_write_root(std::string_view run_id, std::string_view path,
                                                             bool is_directory) {
  using namespace user_path_grant_detail;
  const std::string_view id = util::trim_unicode(run_id);
  if (id.empty()) return std::unexpected(std::string("缺少 runId"));
  const std::string_view p = util::trim_unicode(path);
  if (p.empty()) return std::unexpected(std::string("缺少路径"));
  const std::string directory = target_grant_root(p, is_directory);
  if (directory.empty()) return std::unexpected(std::string("无效授权目录"));
  if (is_grant_root_too_broad(directory)) return std::unexpected(std::string("授权根过宽（盘符或用户主目录）"));
  auto policy = policy_of_run(id);
  if (!policy) return std::unexpected(std::move(policy.error()));
  add_user_path_grant((*policy)->user_path_grants, directory);
  return directory;
}

std::pair<std::optional<std::string>, std::optional<std::string>> grant_run_paths(std::string_view run_id,
                                                                                  std::string_view path,
                                                                                  bool also_write) {
  const std::string_view p = util::trim_unicode(path);
  if (p.empty()) return {std::nullopt, std::nullopt};
  std::optional<std::string> access;
  if (auto granted = grant_run_access_directory(run_id, p)) access = std::move(*granted);
  if (!also_write) return {std::move(access), std::nullopt};
  std::optional<std::string> write;
  if (!is_grant_root_too_broad(target_grant_root(p, false))) {
    if (auto granted = grant_run_write_root(run_id, p, false)) write = std::move(*granted);
  }
  return {std::move(access), std::move(write)};
}

bool offer_path_grant(const SandboxPolicy& policy, std::string_view path, std::string_view user_text, bool strict) {
  if (path.empty()) return false;
  if (policy_allows_write(policy, path)) return true;
  if (util::is_blank(user_text)) return false;
  const auto folders = known_user_folders();
  const bool mentioned = strict ? mentions_path(user_text, path, folders) : user_text_mentions_path(user_text, path);
  if (!mentioned) return false;
  const std::string directory = target_grant_root(path, false);
  if (directory.empty() || is_grant_root_too_broad(directory)) return false;
  add_user_path_grant(policy.user_path_grants, directory);
  return policy_allows_write(policy, path);
}

}  // namespace hadrel::agent_core
