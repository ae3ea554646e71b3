// The framework's part of one tool call before it may run: the tool is found
// in the run's frozen catalogue, its arguments are parsed, and its permission
// profile is asked for. What follows (ledger, hooks, the permission decision,
// execute, receipts) belongs to the dispatch pipeline.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include <hadrel_tools_core/catalog/tool_spec_index.hpp>
#include <hadrel_tools_core/types/tool_registry.hpp>

namespace hadrel::tools_core {

// "TOOL_NOT_EXPOSED: ..." for a tool the run knows and does not hide,
// "TOOL_UNAVAILABLE: ..." for any other name; the name fills the placeholder.
std::string tool_not_in_catalog_text(const ToolRegistry& registry, std::string_view name);

// The parsed arguments, or the output "工具参数 JSON 解析失败: {}" (the parser's
// message) of error class "schema".
std::expected<nlohmann::json, ToolOutput> parse_tool_arguments(std::string_view argument_text);

// A failure output as the result of a call that did not run: its text, error
// flag and error class; payload, attachments, artifacts and extra text dropped.
ToolOutput ended_call_output(const ToolOutput& failure);

// A catalogued call whose arguments parsed: its permission profile is asked next.
struct PendingToolCall {
  ToolHandle tool;
  ToolDefinition definition;
  ToolEffectProfile effect;
  nlohmann::json arguments;
};

// A call that may go on to the permission decision and execution.
struct ReadyToolCall {
  ToolHandle tool;
  ToolDefinition definition;
  ToolEffectProfile effect;
  nlohmann::json arguments;
  ToolPermissionProfile permission;
};

// A call that ended before it ran. The profile derived from the definition
// stands in for the tool's own; absent when no catalogued tool was named.
struct EndedToolCall {
  ToolOutput output;
  std::optional<ToolPermissionProfile> permission;
};

// Looks the name up in the frozen catalogue (and the run's table), reads the
// effect profile and the definition, and parses the arguments. Only a pending
// call may have `permission_profile` awaited: arguments that are not JSON end
// the call here.
std::variant<PendingToolCall, EndedToolCall> open_tool_call(const ToolRegistry& registry, const ToolSpecIndex& catalog,
                                                            std::string_view tool_name,
                                                            std::string_view argument_text);

using ToolCallStart = std::variant<ReadyToolCall, EndedToolCall>;

// The call with the answer of its `permission_profile`: ready, or ended by the
// failure output.
ToolCallStart settle_tool_call(PendingToolCall call, PermissionProfileResult permission);

}  // namespace hadrel::tools_core
