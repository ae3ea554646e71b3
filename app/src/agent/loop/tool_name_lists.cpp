#include <hadrel_lib/agent/loop/tool_name_lists.hpp>

#include <algorithm>

#include <hadrel_util/text.hpp>

namespace hadrel::app::agent_loop {

std::string normalize_tool_name(std::string_view name) { return util::ascii_lower(util::trim_unicode(name)); }

void add_unique_name(std::vector<std::string>& names, std::string_view name) {
  const std::string_view trimmed = util::trim_unicode(name);
  if (trimmed.empty()) return;
  const std::string form = normalize_tool_name(trimmed);
  if (std::ranges::any_of(names, [&form](const std::string& held) { return normalize_tool_name(held) == form; })) return;
  names.emplace_back(trimmed);
}

std::optional<std::string> resolve_name_alias(const std::map<std::string, std::string, std::less<>>& aliases,
                                              std::string_view name) {
  const auto found = aliases.find(name);
  if (found == aliases.end() || found->second == name) return std::nullopt;
  return found->second;
}

}  // namespace hadrel::app::agent_loop
