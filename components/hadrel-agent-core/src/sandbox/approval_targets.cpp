#include <hadrel_agent_core/sandbox/approval_targets.hpp>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include <nlohmann/json.hpp>

#include <hadrel_agent_core/sandbox/path_rules.hpp>
#include <hadrel_agent_core/sandbox/tool_path_access.hpp>
#include <hadrel_agent_core/shell/command_paths.hpp>
#include <hadrel_util/text.hpp>

namespace hadrel::agent_core {

namespace approval_targets_detail {

nlohmann::json parse_object(std::string_view text) {
  if (text.empty()) return nullptr;
  nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
  if (!value.is_object()) return nullptr;
  return value;
}

void push_string_member(std::vector<std::string>& paths, const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  if (it != object.end() && it->is_string()) push_unique_path(paths, it->get_ref<const std::string&>());
}

}  // namespace approval_targets_detail

void push_unique_path(std::vector<std::string>& paths, std::string_view text) {
  const std::string_view trimmed = util::trim_unicode(text);
  if (trimmed.empty() || std::find(paths.begin(), paths.end(), trimmed) != paths.end()) return;
  paths.emplace_back(trimmed);
}

std::vector<std::string> collect_target_paths(std::string_view arguments_json) {
  using approval_targets_detail::push_string_member;
  std::vector<std::string> paths;
  const nlohmann::json args = approval_targets_detail::parse_object(arguments_json);
  if (!args.is_object()) return paths;
  for (const char* key : {"path", "filePath", "file_path", "resolved"}) push_string_member(paths, args, key);
  if (const auto it = args.find("paths"); it != args.end() && it->is_array()) {
    for (const nlohmann::json& item : *it) {
      if (item.is_string()) push_unique_path(paths, item.get_ref<const std::string&>());
    }
  }
  push_string_member(paths, args, "originalPath");
  if (const auto it = args.find("attachments"); it != args.end() && it->is_array()) {
    for (const nlohmann::json& item : *it) {
      if (!item.is_object()) continue;
      push_string_member(paths, item, "path");
      push_string_member(paths, item, "originalPath");
    }
  }
  if (const auto it = args.find("command"); it != args.end() && it->is_string()) {
    const auto cwd = args.find("cwd");
    const std::string dir = cwd != args.end() && cwd->is_string() ? cwd->get<std::string>() : std::string(".");
    for (const std::string& path : extract_command_paths(it->get_ref<const std::string&>(), dir)) {
      push_unique_path(paths, path);
    }
  }
  return paths;
}

TargetKind read_target_kind(std::string_view arguments_json) {
  const nlohmann::json args = approval_targets_detail::parse_object(arguments_json);
  if (!args.is_object()) return TargetKind::unknown;
  const auto it = args.find("targetKind");
  if (it == args.end() || !it->is_string()) return TargetKind::unknown;
  const std::string& kind = it->get_ref<const std::string&>();
  if (kind == "file") return TargetKind::file;
  if (kind == "dir" || kind == "directory") return TargetKind::directory;
  return TargetKind::unknown;
}

std::string grant_root_for_target(std::string_view path) {
  std::error_code ec;
  const bool regular_file = std::filesystem::is_regular_file(std::filesystem::path(path), ec) && !ec;
  return target_grant_root(path, !regular_file);
}

bool grant_user_folder_write(const SandboxPolicy& policy, std::string_view text,
                             const std::vector<std::string>& named_paths, bool named_required,
                             const PathCheckHost& host) {
  const std::string path = resolve_workspace_path(text, policy.workspace_root, host.home);
  auto allowed = [&] { return policy_allows_write(policy, path, host); };
  if (allowed()) return true;
  const bool named = is_named_by_user(named_paths, path, policy.workspace_root, host.home);
  if (named_required && !named) return false;
  if (!named_required && !named) {
    const auto folders = user_folder_roots(host.home);
    const auto desktop = std::find_if(folders.begin(), folders.end(),
                                      [](const UserFolder& folder) { return folder.label == "Desktop"; });
    if (desktop == folders.end() || !(path_has_prefix(desktop->path, path) || path_is_within(desktop->path, path))) {
      return false;
    }
  }
  const std::optional<UserFolder> folder = user_folder_containing(path, host.home);
  if (!folder) return false;
  add_user_path_grant(policy.user_path_grants, folder->path);
  return allowed();
}

bool grant_user_folder_write(const SandboxPolicy& policy, std::string_view text,
                             const std::vector<std::string>& named_paths, bool named_required) {
  return grant_user_folder_write(policy, text, named_paths, named_required, process_path_check_host());
}

}  // namespace hadrel::agent_core
