// The JSON string-map reader, the lenient reader of optional string-list
// columns, and the scope split of a permission rule's tool text
// ("@s/<scope>/<pattern>"). The tool execution and MCP server row decoders
// live with their repositories (tool_executions.hpp, mcp_servers.hpp); the
// string-list reader parse_json_string_list is in settings_values.hpp.
//
// Pure functions; thread-safe.
#pragma once

#include <hadrel_repos/json_document_reader.hpp>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace hadrel::repos {

// The text must be exactly one JSON object whose values are all strings; a
// later repeated key replaces the earlier value. Keys ordered byte-wise.
JsonReadResult<std::map<std::string, std::string>> parse_json_string_map(std::string_view text);

// Absent for NULL, the empty text, or a text that parse_json_string_list
// refuses; otherwise the strings in order.
std::optional<std::vector<std::string>> read_optional_string_list_column(const std::optional<std::string>& value);

// A rule that applies only to calls made in the scope `scope_id`.
struct ScopedRuleTool {
  std::string scope_id{};
  std::string tool_pattern{};

  bool operator==(const ScopedRuleTool&) const = default;
};

// Either a scoped rule or a plain tool pattern (the whole text).
using RuleTool = std::variant<ScopedRuleTool, std::string>;

// Scoped only for "@s/" + at least one byte of scope id + "/" + at least one
// byte of pattern; the scope ends at the first "/" after "@s/", further "/"
// belong to the pattern. Every other text is a plain pattern. Never fails.
RuleTool split_scoped_rule_tool(std::string_view tool);

}  // namespace hadrel::repos
