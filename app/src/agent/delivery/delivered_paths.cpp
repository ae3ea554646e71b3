#include <hadrel_lib/agent/delivery/delivered_paths.hpp>

#include <hadrel_types/artifact_class.hpp>
#include <hadrel_util/text.hpp>

namespace hadrel::app::agent_delivery {
namespace delivered_paths_detail {

std::string joined_normalised(std::string_view root, std::string_view path) {
  if (path.starts_with("/") || root.empty()) return types::normalize_path_lexically(path);
  std::string joined(root);
  if (!joined.ends_with('/')) joined += '/';
  joined += path;
  return types::normalize_path_lexically(joined);
}

}  // namespace delivered_paths_detail

std::string delivered_path_key(std::string_view path) {
  std::string key(util::trim_unicode(path));
  for (char& c : key) {
    if (c == '\\') c = '/';
  }
  if (key.size() >= 2 && key[1] == ':' && ((key[0] >= 'A' && key[0] <= 'Z') || (key[0] >= 'a' && key[0] <= 'z'))) {
    key[0] = static_cast<char>(key[0] | 0x20);
  }
  return key;
}

bool DeliveredPathList::add(std::string_view path) {
  std::lock_guard lock(mutex_);
  if (!keys_.insert(delivered_path_key(path)).second) return false;
  paths_.emplace_back(path);
  return true;
}

std::vector<std::string> DeliveredPathList::paths() const {
  std::lock_guard lock(mutex_);
  return paths_;
}

std::vector<std::string> paths_as_text(const std::vector<std::filesystem::path>& paths) {
  std::vector<std::string> out;
  for (const auto& path : paths) {
    if (util::is_valid_utf8(path.native())) out.push_back(path.native());
  }
  return out;
}

std::string expand_path_placeholders(std::string path, const PlaceholderRoots& roots) {
  const std::pair<std::string_view, const std::string*> table[] = {
      {"<workspace>", &roots.workspace}, {"<app_data>", &roots.app_data}, {"<home>", &roots.home}};
  for (const auto& [placeholder, root] : table) {
    if (root->empty()) continue;
    std::size_t at = 0;
    while ((at = path.find(placeholder, at)) != std::string::npos) {
      path.replace(at, placeholder.size(), *root);
      at += root->size();
    }
  }
  return path;
}

std::optional<std::string> resolve_delivered_path(std::string_view workspace_root, std::string_view path,
                                                  const std::set<std::string>& excluded) {
  std::string resolved = delivered_paths_detail::joined_normalised(workspace_root, delivered_path_key(path));
  if (excluded.contains(types::normalize_artifact_path(resolved))) return std::nullopt;
  return resolved;
}

std::vector<std::string> required_target_locations(std::string_view workspace_root, std::string_view target) {
  const std::string key = delivered_path_key(target);
  std::vector<std::string> out{delivered_paths_detail::joined_normalised(workspace_root, key)};
  if (key.find('/') == std::string::npos) {
    out.push_back(delivered_paths_detail::joined_normalised(workspace_root, "outputs/" + key));
  }
  return out;
}

}  // namespace hadrel::app::agent_delivery
