#include <hadrel_hooks/hook_config.hpp>

#include <fmt/format.h>

namespace hadrel::hooks {
namespace hook_config_detail {

using nlohmann::json;

std::string_view json_type_word(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return "boolean";
    case json::value_t::string:
      return "string";
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    case json::value_t::number_float:
      return "floating point";
    default:
      return "integer";
  }
}

std::string type_error(std::string_view key, const json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {} at `{}`", json_type_word(value), expected, key);
}

// Each reader leaves `out` alone when the key is absent.
std::expected<void, std::string> read_string(const json& object, const char* key, std::optional<std::string>& out) {
  auto found = object.find(key);
  if (found == object.end()) return {};
  if (!found->is_string()) return std::unexpected(type_error(key, *found, "a string"));
  out = found->get<std::string>();
  return {};
}

std::expected<void, std::string> read_bool(const json& object, const char* key, std::optional<bool>& out) {
  auto found = object.find(key);
  if (found == object.end()) return {};
  if (!found->is_boolean()) return std::unexpected(type_error(key, *found, "a boolean"));
  out = found->get<bool>();
  return {};
}

std::expected<void, std::string> read_u64(const json& object, const char* key, std::optional<std::uint64_t>& out) {
  auto found = object.find(key);
  if (found == object.end()) return {};
  if (!found->is_number_unsigned()) return std::unexpected(type_error(key, *found, "u64"));
  out = found->get<std::uint64_t>();
  return {};
}

std::expected<HookHandler, std::string> parse_handler(const json& entry) {
  if (!entry.is_object()) return std::unexpected(type_error("hooks[]", entry, "a map"));
  std::optional<std::string> type;
  if (auto read = read_string(entry, "type", type); !read) return std::unexpected(read.error());
  if (!type) return std::unexpected("missing field `type`");
  if (*type == "command") {
    CommandHandler handler;
    std::optional<std::string> command;
    std::optional<bool> async;
    for (auto read : {read_string(entry, "command", command), read_string(entry, "commandWindows", handler.command_windows),
                      read_u64(entry, "timeout", handler.timeout_secs), read_bool(entry, "async", async),
                      read_string(entry, "statusMessage", handler.status_message),
                      read_u64(entry, "additionalContextLimit", handler.additional_context_limit)}) {
      if (!read) return std::unexpected(read.error());
    }
    if (!command) return std::unexpected("missing field `command`");
    handler.command = std::move(*command);
    handler.async = async.value_or(false);
    return handler;
  }
  if (*type == "mcp_tool") {
    McpToolHandler handler;
    std::optional<std::string> server;
    std::optional<std::string> tool;
    for (auto read : {read_string(entry, "server", server), read_string(entry, "tool", tool)}) {
      if (!read) return std::unexpected(read.error());
    }
    if (!server) return std::unexpected("missing field `server`");
    if (!tool) return std::unexpected("missing field `tool`");
    handler.server = std::move(*server);
    handler.tool = std::move(*tool);
    if (auto input = entry.find("input"); input != entry.end()) {
      if (!input->is_object()) return std::unexpected(type_error("input", *input, "a map"));
      handler.input = *input;
    }
    return handler;
  }
  if (*type == "prompt") return PromptHandler{};
  if (*type == "agent") return AgentHandler{};
  return std::unexpected(fmt::format("unknown variant `{}`, expected one of `command`, `mcp_tool`, `prompt`, `agent`", *type));
}

std::expected<void, std::string> read_json(const json& object, const char* key, std::optional<json>& out) {
  auto found = object.find(key);
  if (found != object.end()) out = *found;
  return {};
}

}  // namespace hook_config_detail

std::expected<HookConfig, std::string> parse_codex_hooks_file(const nlohmann::json& file) {
  using namespace hook_config_detail;
  if (!file.is_object()) return std::unexpected(type_error("hooks file", file, "a map"));
  HookConfig config;
  auto hooks = file.find("hooks");
  if (hooks == file.end()) return config;
  if (!hooks->is_object()) return std::unexpected(type_error("hooks", *hooks, "a map"));
  std::size_t handler_count = 0;
  for (const auto& [name, groups] : hooks->items()) {
    auto event = hook_event_from_name(name);
    if (!event) return std::unexpected(fmt::format("unknown hook event `{}`", name));
    if (!groups.is_array()) return std::unexpected(type_error(name, groups, "a sequence"));
    auto& parsed_groups = config[*event];
    for (const auto& group : groups) {
      if (!group.is_object()) return std::unexpected(type_error(name, group, "a map"));
      MatcherGroup parsed;
      if (auto read = read_string(group, "matcher", parsed.matcher); !read) return std::unexpected(read.error());
      auto handlers = group.find("hooks");
      if (handlers == group.end()) return std::unexpected("missing field `hooks`");
      if (!handlers->is_array()) return std::unexpected(type_error("hooks", *handlers, "a sequence"));
      for (const auto& entry : *handlers) {
        if (++handler_count > kMaxHookHandlers) return std::unexpected("hook handler count exceeds 64");
        auto handler = parse_handler(entry);
        if (!handler) return std::unexpected(handler.error());
        parsed.hooks.push_back(std::move(*handler));
      }
      parsed_groups.push_back(std::move(parsed));
    }
  }
  return config;
}

std::expected<UniversalOutput, std::string> read_universal_output(const nlohmann::json& object) {
  using namespace hook_config_detail;
  UniversalOutput out;
  for (auto read : {read_bool(object, "continue", out.continue_run), read_string(object, "stopReason", out.stop_reason),
                    read_bool(object, "suppressOutput", out.suppress_output),
                    read_string(object, "systemMessage", out.system_message),
                    read_string(object, "decision", out.decision), read_string(object, "reason", out.reason)}) {
    if (!read) return std::unexpected(read.error());
  }
  return out;
}

std::expected<SpecificOutput, std::string> read_specific_output(const nlohmann::json& object) {
  using namespace hook_config_detail;
  SpecificOutput out;
  for (auto read : {read_string(object, "hookEventName", out.hook_event_name),
                    read_string(object, "permissionDecision", out.permission_decision),
                    read_string(object, "permissionDecisionReason", out.permission_decision_reason),
                    read_json(object, "updatedInput", out.updated_input),
                    read_string(object, "additionalContext", out.additional_context),
                    read_json(object, "updatedMCPToolOutput", out.updated_mcp_tool_output)}) {
    if (!read) return std::unexpected(read.error());
  }
  return out;
}

}  // namespace hadrel::hooks
