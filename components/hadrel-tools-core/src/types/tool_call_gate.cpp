#include <hadrel_tools_core/types/tool_call_gate.hpp>

#include <fmt/format.h>

namespace hadrel::tools_core {

namespace tool_call_gate_detail {

// nlohmann prefixes its messages with "[json.exception.parse_error.N] "; the
// model only needs what follows.
std::string parser_message(std::string_view what) {
  if (what.starts_with("[json.exception.")) {
    const std::size_t close = what.find("] ");
    if (close != std::string_view::npos) what.remove_prefix(close + 2);
  }
  return std::string(what);
}

}  // namespace tool_call_gate_detail

std::string tool_not_in_catalog_text(const ToolRegistry& registry, std::string_view name) {
  const ToolHandle known = registry.find(name);
  if (known && known->execution_hints().discovery != ToolDiscovery::hidden) {
    return fmt::format(
        "TOOL_NOT_EXPOSED: {} was not executed. Discover its current schema with tool_search (MCP: "
        "search_mcp_tool/use_mcp_tool), or load the relevant trusted Skill, then make a new call. Discovery does not "
        "grant permission.",
        name);
  }
  return fmt::format(
      "TOOL_UNAVAILABLE: {} was not executed. It is not in this run's available catalog. Discover an available "
      "capability or explain the limitation; do not repeat this call unchanged.",
      name);
}

std::expected<nlohmann::json, ToolOutput> parse_tool_arguments(std::string_view argument_text) {
  try {
    return nlohmann::json::parse(argument_text);
  } catch (const nlohmann::json::exception& error) {
    ToolOutput output = tool_output_error(
        "工具参数 JSON 解析失败: " + tool_call_gate_detail::parser_message(error.what()));
    output.error_class = ToolErrorClass::schema;
    return std::unexpected(std::move(output));
  }
}

ToolOutput ended_call_output(const ToolOutput& failure) {
  ToolOutput output;
  output.text = failure.text;
  output.is_error = failure.is_error;
  output.error_class = failure.error_class;
  return output;
}

std::variant<PendingToolCall, EndedToolCall> open_tool_call(const ToolRegistry& registry, const ToolSpecIndex& catalog,
                                                            std::string_view tool_name,
                                                            std::string_view argument_text) {
  ToolHandle tool = tool_spec_index_contains(catalog, tool_name) ? registry.find(tool_name) : nullptr;
  if (!tool) return EndedToolCall{tool_output_error(tool_not_in_catalog_text(registry, tool_name)), std::nullopt};

  ToolEffectProfile effect = tool->effect_profile();
  ToolDefinition definition = tool->definition();
  auto arguments = parse_tool_arguments(argument_text);
  if (!arguments) return EndedToolCall{std::move(arguments.error()), permission_profile_from_definition(definition)};
  return PendingToolCall{std::move(tool), std::move(definition), effect, std::move(*arguments)};
}

ToolCallStart settle_tool_call(PendingToolCall call, PermissionProfileResult permission) {
  if (!permission) {
    return EndedToolCall{ended_call_output(permission.error()), permission_profile_from_definition(call.definition)};
  }
  return ReadyToolCall{std::move(call.tool), std::move(call.definition), call.effect, std::move(call.arguments),
                       std::move(*permission)};
}

}  // namespace hadrel::tools_core
