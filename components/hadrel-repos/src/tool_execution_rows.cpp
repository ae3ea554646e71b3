#include <hadrel_repos/tool_execution_rows.hpp>

#include <hadrel_repos/permission_rules.hpp>
#include <hadrel_repos/settings_values.hpp>

#include "json_document_reading.hpp"

namespace hadrel::repos {

namespace tool_execution_rows_detail {

using json_reading::Json;

std::map<std::string, std::string> read_string_map(const JsonDocument&, const Json& root) {
  if (!root.is_object()) json_reading::fail_type(root, "a map");
  // Repeated keys are allowed here: the parser already kept the last value.
  std::map<std::string, std::string> out;
  for (auto it = root.begin(); it != root.end(); ++it) out.insert_or_assign(it.key(), json_reading::read_string(*it));
  return out;
}

}  // namespace tool_execution_rows_detail

JsonReadResult<std::map<std::string, std::string>> parse_json_string_map(std::string_view text) {
  return json_reading::read_text_document(text, tool_execution_rows_detail::read_string_map);
}

std::optional<std::vector<std::string>> read_optional_string_list_column(const std::optional<std::string>& value) {
  if (!value || value->empty()) return std::nullopt;
  auto list = parse_json_string_list(*value);
  if (!list) return std::nullopt;
  return std::move(*list);
}

RuleTool split_scoped_rule_tool(std::string_view tool) {
  // One reading of the rule text for the whole store: the permission rules
  // repository matches with the same split.
  PermissionRuleKey key = parse_permission_rule_key(tool);
  if (key.scope) return ScopedRuleTool{std::move(*key.scope), std::move(key.pattern)};
  return std::move(key.pattern);
}

}  // namespace hadrel::repos
