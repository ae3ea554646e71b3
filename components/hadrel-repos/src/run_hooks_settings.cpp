#include <hadrel_repos/run_hooks_settings.hpp>

#include <fmt/format.h>

#include "document_json.hpp"

namespace hadrel::repos {
namespace run_hooks_settings_detail {

using document_json::Field;
using document_json::field;
using document_json::Json;
using document_json::Read;

Read<std::optional<Json>> read_any_value(const Json& value) {
  if (value.is_null()) return std::optional<Json>{};
  return std::optional<Json>{value};
}

const std::vector<Field<ToolHookRule>>& rule_fields() {
  using document_json::read_bool;
  using document_json::read_opt_string;
  using document_json::read_string;
  static const std::vector<Field<ToolHookRule>> fields = {
      field("id", &ToolHookRule::id, read_string, true),
      field("enabled", &ToolHookRule::enabled, read_bool),
      field("event", &ToolHookRule::event, read_string, true),
      field("toolPattern", &ToolHookRule::tool_pattern, read_string, true),
      field("contains", &ToolHookRule::contains, read_opt_string),
      field("action", &ToolHookRule::action, read_string, true),
      field("message", &ToolHookRule::message, read_opt_string),
      field("chatParams", &ToolHookRule::chat_params, read_any_value),
  };
  return fields;
}

Read<std::optional<std::vector<std::string>>> read_opt_string_list(const Json& value) {
  if (value.is_null()) return std::optional<std::vector<std::string>>{};
  auto list = document_json::read_string_list(value);
  if (!list) return std::unexpected(std::move(list.error()));
  return std::optional<std::vector<std::string>>{std::move(*list)};
}

// `type` is read by the handler reader, so the variant tables skip it.
const std::vector<Field<RunHookCommand>>& command_fields() {
  using document_json::read_bool;
  using document_json::read_opt_string;
  using document_json::read_string;
  using document_json::read_u64;
  static const std::vector<Field<RunHookCommand>> fields = {
      field("command", &RunHookCommand::command, read_string, true),
      field("args", &RunHookCommand::args, read_opt_string_list),
      field("shell", &RunHookCommand::shell, read_opt_string),
      field("timeout", &RunHookCommand::timeout, read_u64),
      field("async", &RunHookCommand::async, read_bool),
  };
  return fields;
}

const std::vector<Field<RunHookHttp>>& http_fields() {
  using document_json::read_string;
  using document_json::read_string_map;
  using document_json::read_u64;
  static const std::vector<Field<RunHookHttp>> fields = {
      field("url", &RunHookHttp::url, read_string, true),
      field("headers", &RunHookHttp::headers, read_string_map),
      field("timeout", &RunHookHttp::timeout, read_u64),
  };
  return fields;
}

std::string fmt_unknown_variant(std::string_view word) {
  return fmt::format("unknown variant `{}`, expected `command` or `http`", word);
}

constexpr std::string_view kHandlerExpected = "internally tagged enum RunHookHandler";

Read<std::string> handler_type(const Json& value) {
  if (value.is_array()) {
    if (value.empty()) return std::unexpected(document_json::invalid_length(0, kHandlerExpected));
    return document_json::read_string(value[0]);
  }
  const Json* found = nullptr;
  for (const auto& [key, member] : document_json::members(value)) {
    if (key != "type") continue;
    if (found != nullptr) return std::unexpected(document_json::duplicate_field("type"));
    found = &member;
  }
  if (found == nullptr) return std::unexpected(document_json::missing_field("type"));
  return document_json::read_string(*found);
}

template <class V>
Read<RunHookHandler> read_variant(const Json& value, std::string_view expected, const std::vector<Field<V>>& fields) {
  V out;
  std::optional<document_json::ReadError> error;
  if (value.is_array()) {
    // The tag comes first; the variant's values follow in declared order.
    const Json rest(Json::array_t(value.begin() + 1, value.end()));
    error = document_json::read_record<V>(rest, expected, fields, out);
  } else {
    error = document_json::read_record<V>(value, expected, fields, out);
  }
  if (error) return std::unexpected(std::move(*error));
  return RunHookHandler{std::move(out)};
}

Read<RunHookHandler> read_handler(const Json& value) {
  if (!value.is_object() && !value.is_array()) {
    return std::unexpected(document_json::invalid_type(value, kHandlerExpected));
  }
  auto type = handler_type(value);
  if (!type) return std::unexpected(std::move(type.error()));
  if (*type == "command") return read_variant<RunHookCommand>(value, "struct variant RunHookHandler::Command", command_fields());
  if (*type == "http") return read_variant<RunHookHttp>(value, "struct variant RunHookHandler::Http", http_fields());
  return std::unexpected(fmt_unknown_variant(*type));
}

Read<std::vector<RunHookHandler>> read_handlers(const Json& value) {
  if (!value.is_array()) return std::unexpected(document_json::invalid_type(value, "a sequence"));
  std::vector<RunHookHandler> out;
  for (const Json& item : value) {
    auto handler = read_handler(item);
    if (!handler) return std::unexpected(std::move(handler.error()));
    out.push_back(std::move(*handler));
  }
  return out;
}

const std::vector<Field<RunHookGroup>>& group_fields() {
  static const std::vector<Field<RunHookGroup>> fields = {
      field("matcher", &RunHookGroup::matcher, document_json::read_opt_string),
      field("hooks", &RunHookGroup::hooks, read_handlers),
  };
  return fields;
}

Read<std::map<std::string, std::vector<RunHookGroup>>> read_event_map(const Json& value) {
  if (!value.is_object()) return std::unexpected(document_json::invalid_type(value, "a map"));
  std::map<std::string, std::vector<RunHookGroup>> out;
  for (const auto& [event, groups_value] : document_json::members(value)) {
    if (!groups_value.is_array()) return std::unexpected(document_json::invalid_type(groups_value, "a sequence"));
    std::vector<RunHookGroup> groups;
    for (const Json& item : groups_value) {
      RunHookGroup group;
      if (auto error = document_json::read_record<RunHookGroup>(item, "struct RunHookGroup", group_fields(), group)) {
        return std::unexpected(std::move(*error));
      }
      groups.push_back(std::move(group));
    }
    out.insert_or_assign(event, std::move(groups));
  }
  return out;
}

const std::vector<Field<RunHooksSettings>>& settings_fields() {
  static const std::vector<Field<RunHooksSettings>> fields = {
      field("hooks", &RunHooksSettings::hooks, read_event_map),
  };
  return fields;
}

Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

Json handler_to_json(const RunHookHandler& handler) {
  Json out = Json::object();
  if (const auto* command = std::get_if<RunHookCommand>(&handler)) {
    out["type"] = "command";
    out["command"] = command->command;
    out["args"] = command->args ? Json(*command->args) : Json(nullptr);
    out["shell"] = optional_text(command->shell);
    out["timeout"] = command->timeout;
    out["async"] = command->async;
    return out;
  }
  const auto& http = std::get<RunHookHttp>(handler);
  out["type"] = "http";
  out["url"] = http.url;
  Json headers = Json::object();
  for (const auto& [name, value] : http.headers) headers[name] = value;
  out["headers"] = std::move(headers);
  out["timeout"] = http.timeout;
  return out;
}

}  // namespace run_hooks_settings_detail

std::expected<std::vector<ToolHookRule>, std::string> parse_tool_hook_rules(std::string_view text) {
  using namespace run_hooks_settings_detail;
  auto parsed = document_json::parse_text(text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  if (!parsed->is_array()) return std::unexpected(document_json::invalid_type(*parsed, "a sequence"));
  std::vector<ToolHookRule> out;
  for (const Json& item : *parsed) {
    ToolHookRule rule;
    if (auto error = document_json::read_record<ToolHookRule>(item, "struct ToolHookRule", rule_fields(), rule)) {
      return std::unexpected(std::move(*error));
    }
    out.push_back(std::move(rule));
  }
  return out;
}

std::expected<RunHooksSettings, std::string> parse_run_hooks_settings(std::string_view text) {
  using namespace run_hooks_settings_detail;
  auto parsed = document_json::parse_text(text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  RunHooksSettings out;
  if (auto error =
          document_json::read_record<RunHooksSettings>(*parsed, "struct RunHooksSettings", settings_fields(), out)) {
    return std::unexpected(std::move(*error));
  }
  return out;
}

nlohmann::ordered_json tool_hook_rules_to_json(const std::vector<ToolHookRule>& rules) {
  using run_hooks_settings_detail::Json;
  using run_hooks_settings_detail::optional_text;
  Json out = Json::array();
  for (const auto& rule : rules) {
    Json entry = Json::object();
    entry["id"] = rule.id;
    entry["enabled"] = rule.enabled;
    entry["event"] = rule.event;
    entry["toolPattern"] = rule.tool_pattern;
    entry["contains"] = optional_text(rule.contains);
    entry["action"] = rule.action;
    entry["message"] = optional_text(rule.message);
    entry["chatParams"] = rule.chat_params ? *rule.chat_params : Json(nullptr);
    out.push_back(std::move(entry));
  }
  return out;
}

nlohmann::ordered_json run_hooks_settings_to_json(const RunHooksSettings& settings) {
  using run_hooks_settings_detail::Json;
  Json events = Json::object();
  for (const auto& [event, groups] : settings.hooks) {
    Json list = Json::array();
    for (const auto& group : groups) {
      Json handlers = Json::array();
      for (const auto& handler : group.hooks) handlers.push_back(run_hooks_settings_detail::handler_to_json(handler));
      Json entry = Json::object();
      entry["matcher"] = run_hooks_settings_detail::optional_text(group.matcher);
      entry["hooks"] = std::move(handlers);
      list.push_back(std::move(entry));
    }
    events[event] = std::move(list);
  }
  Json out = Json::object();
  out["hooks"] = std::move(events);
  return out;
}

std::string tool_hook_rules_to_text(const std::vector<ToolHookRule>& rules) {
  return document_json::dump_compact(tool_hook_rules_to_json(rules));
}

std::string run_hooks_settings_to_text(const RunHooksSettings& settings) {
  return document_json::dump_compact(run_hooks_settings_to_json(settings));
}

}  // namespace hadrel::repos
