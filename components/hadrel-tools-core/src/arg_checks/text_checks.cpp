#include <hadrel_tools_core/arg_checks/text_checks.hpp>

#include <algorithm>
#include <string>

#include <hadrel_util/text.hpp>

namespace hadrel::tools_core {

bool is_local_wiki_path(std::string_view text) {
  text = util::trim_unicode(text);
  if (text.empty()) return false;
  std::string path(text);
  std::replace(path.begin(), path.end(), '\\', '/');
  std::string_view rest = path;
  while (rest.starts_with("./")) rest.remove_prefix(2);
  if (rest.starts_with('/') || (rest.size() >= 2 && rest[1] == ':')) return false;
  const std::string lower = util::ascii_lower(rest);
  return lower == "wiki" || lower.starts_with("wiki/");
}

bool has_non_identifier_char(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool digit = c >= '0' && c <= '9';
    return !(letter || digit || c == '_' || c == '-');
  });
}

bool is_outside_main_levels(std::string_view text) {
  const std::string level = util::ascii_lower(util::trim_unicode(text));
  return !(level.empty() || level == "l1" || level == "l2");
}

}  // namespace hadrel::tools_core
