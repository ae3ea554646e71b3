#include <hadrel_util/host_path_rewrite.hpp>

#include <algorithm>

#include <nlohmann/json.hpp>

#include <hadrel_util/text.hpp>

namespace hadrel::util {

namespace host_path_rewrite_detail {

bool is_under(std::string_view path, std::string_view root) {
  if (root.ends_with('/')) return path.size() > root.size() && path.starts_with(root);
  return path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/';
}

std::string join_in_style_of(std::string_view root, std::string_view remainder) {
  const bool backslashes = root.find('\\') != std::string_view::npos && root.find('/') == std::string_view::npos;
  const char separator = backslashes ? '\\' : '/';
  std::string joined(root);
  if (!joined.empty() && joined.back() != separator) joined.push_back(separator);
  for (char c : remainder) joined.push_back(c == '/' ? separator : c);
  return joined;
}

}  // namespace host_path_rewrite_detail

std::string normalize_host_path(std::string_view path) {
  std::string text(trim_unicode(path));
  std::ranges::replace(text, '\\', '/');
  if (text.starts_with("//?/UNC/")) {
    text.replace(0, 8, "//");
  } else if (text.starts_with("//?/")) {
    text.erase(0, 4);
  }
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

std::string rewrite_path_prefixes(std::string_view path, const PathRootPairs& pairs) {
  std::string current(path);
  for (const auto& [from, to] : pairs) {
    if (is_blank(current) || is_blank(from) || is_blank(to)) continue;
    const std::string normal = normalize_host_path(current);
    const std::string normal_from = normalize_host_path(from);
    const std::string normal_to = normalize_host_path(to);
    if (normal == normal_to || host_path_rewrite_detail::is_under(normal, normal_to)) continue;
    if (normal == normal_from) {
      current = to;
    } else if (host_path_rewrite_detail::is_under(normal, normal_from)) {
      const std::size_t skip = normal_from.size() + (normal_from.ends_with('/') ? 0 : 1);
      current = host_path_rewrite_detail::join_in_style_of(to, std::string_view(normal).substr(skip));
    }
  }
  return current;
}

nlohmann::json rewrite_object_path_member(nlohmann::json value, const PathRootPairs& pairs) {
  if (!value.is_object()) return value;
  auto member = value.find("path");
  if (member != value.end() && member->is_string())
    *member = rewrite_path_prefixes(member->get_ref<const std::string&>(), pairs);
  return value;
}

}  // namespace hadrel::util
