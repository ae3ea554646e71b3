// Two operations on the tool-name lists of the turn loop: adding a name once
// (names that differ only in blanks or letter case count as the same) and
// following a name alias. Pure; thread-safe.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hadrel::app::agent_loop {

// The comparison form of a tool name: trimmed and ASCII lower-cased.
std::string normalize_tool_name(std::string_view name);

// Appends the trimmed name unless it is blank or the list holds a name of the same form.
void add_unique_name(std::vector<std::string>& names, std::string_view name);

// The name the alias map gives `name`; none when it has no entry or maps it to itself.
std::optional<std::string> resolve_name_alias(const std::map<std::string, std::string, std::less<>>& aliases,
                                              std::string_view name);

}  // namespace hadrel::app::agent_loop
