#include <hadrel_llm/chat_request.hpp>

#include <hadrel_llm/endpoint_url.hpp>
#include <hadrel_llm/chat_wire_memo.hpp>
#include <hadrel_llm/history_repair.hpp>
#include <hadrel_llm/json_text.hpp>
#include <hadrel_llm/request_helpers.hpp>
#include <hadrel_llm/url_memo.hpp>

#include <hadrel_util/text.hpp>

#include <algorithm>
#include <span>

namespace hadrel::llm {

namespace chat_request_detail {

using nlohmann::json;

UpstreamError conversion_error(std::string_view message) { return UpstreamError::make(std::string(message)); }

std::string trim_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return std::string(text);
}

json image_part(const std::string& url, const std::optional<std::string>& detail) {
  json image = {{"url", url}};
  if (detail) image["detail"] = *detail;
  return json{{"type", "image_url"}, {"image_url", std::move(image)}};
}

json text_part(const std::string& text) { return json{{"type", "text"}, {"text", text}}; }

std::optional<std::string> validated_host(const Provider& provider) {
  auto url = parse_base_url(provider.base_url);
  if (!url) return std::nullopt;
  return url->host;
}

std::string thinking_type_word(std::string_view trimmed) {
  const std::string lower = util::ascii_lower(trimmed);
  for (std::string_view on : {"1", "on", "true", "enable", "enabled"}) {
    if (lower == on) return "enabled";
  }
  for (std::string_view off : {"0", "off", "false", "disable", "disabled"}) {
    if (lower == off) return "disabled";
  }
  return std::string(trimmed);
}

std::optional<json> thinking_value(const json& options) {
  if (const auto thinking = options.find("thinking"); thinking != options.end()) {
    if (thinking->is_object()) {
      const auto type = thinking->find("type");
      if (type != thinking->end() && type->is_string()) {
        const std::string_view trimmed = util::trim_unicode(type->get_ref<const std::string&>());
        if (!trimmed.empty()) return json{{"type", thinking_type_word(trimmed)}};
      }
    }
    return *thinking;
  }
  if (const auto reasoning = options.find("reasoning"); reasoning != options.end() && reasoning->is_object()) {
    const auto effort = reasoning->find("effort");
    if (effort != reasoning->end() && effort->is_string()) {
      const std::string_view trimmed = util::trim_unicode(effort->get_ref<const std::string&>());
      if (!trimmed.empty()) {
        return json{{"type", util::ascii_lower(trimmed) == "none" ? "disabled" : "enabled"}};
      }
    }
  }
  auto flag = options.find("enable_thinking");
  if (flag == options.end()) flag = options.find("enableThinking");
  if (flag != options.end() && flag->is_boolean()) {
    return json{{"type", flag->get<bool>() ? "enabled" : "disabled"}};
  }
  return std::nullopt;
}

// The reasoning an assistant message carries back to the endpoint and model that produced it.
void echo_message_reasoning(json& message, const std::optional<json>& extras, const std::string& scope) {
  if (!extras || !extras->is_object()) return;
  const auto protocol = extras->find("protocol");
  const auto stored_scope = extras->find("scope");
  if (protocol == extras->end() || *protocol != "chat" || stored_scope == extras->end() ||
      !stored_scope->is_string() || *stored_scope != scope) {
    return;
  }
  if (const auto details = extras->find("reasoningDetails"); details != extras->end() && details->is_array()) {
    message["reasoning_details"] = *details;
  } else if (const auto content = extras->find("reasoningContent"); content != extras->end() && content->is_string()) {
    message["reasoning_content"] = *content;
  }
}

void echo_reasoning(json& body, std::span<const LlmMessage> history, const std::string& scope) {
  std::size_t next = 0;
  for (auto& message : body["messages"]) {
    if (message.value("role", "") != "assistant") continue;
    while (next < history.size() && history[next].role != "assistant") ++next;
    if (next >= history.size()) return;
    echo_message_reasoning(message, history[next++].extras, scope);
  }
}

void merge_system_messages(json& body) {
  json kept = json::array();
  json collected = json::array();
  for (auto& message : body["messages"]) {
    const std::string role = message.value("role", "");
    if (role != "system" && role != "developer") {
      kept.push_back(std::move(message));
      continue;
    }
    const auto& content = message["content"];
    if (content.is_array()) {
      for (const auto& part : content) collected.push_back(part);
    } else if (content.is_string() && !content.get_ref<const std::string&>().empty()) {
      collected.push_back(text_part(content.get<std::string>()));
    }
  }
  if (!collected.empty()) {
    const bool all_text = std::all_of(collected.begin(), collected.end(), [](const json& part) {
      return part.is_object() && part.contains("type") && part["type"] == "text";
    });
    json merged;
    if (all_text) {
      std::string joined;
      bool first = true;
      for (const auto& part : collected) {
        const auto text = part.find("text");
        if (text == part.end() || !text->is_string()) continue;
        if (!first) joined += "\n\n";
        joined += text->get_ref<const std::string&>();
        first = false;
      }
      merged = std::move(joined);
    } else {
      merged = std::move(collected);
    }
    kept.insert(kept.begin(), json{{"role", "system"}, {"content", std::move(merged)}});
  }
  body["messages"] = std::move(kept);
}

}  // namespace chat_request_detail

const types::ProviderPreset* resolve_provider_preset(const Provider& provider) {
  using namespace chat_request_detail;
  const auto& presets = parsed_provider_presets();
  if (auto url = parse_base_url(provider.base_url)) {
    const std::string provider_path = trim_trailing_slashes(url->path);
    const std::string provider_origin = url->origin();
    const bool root_path = std::all_of(url->path.begin(), url->path.end(), [](char c) { return c == '/'; });
    const auto same_origin = [&](const std::optional<ParsedPresetUrl>& candidate) {
      return candidate && candidate->url && candidate->origin == provider_origin;
    };
    const auto same_path = [&](const std::optional<ParsedPresetUrl>& candidate) {
      return same_origin(candidate) && (root_path || candidate->trimmed_path == provider_path);
    };
    for (const auto& entry : presets) {
      const auto& anthropic = entry.anthropic_base_url;
      if (same_origin(anthropic) && anthropic->trimmed_path.ends_with("/v1") &&
          provider_path == std::string_view(anthropic->trimmed_path).substr(0, anthropic->trimmed_path.size() - 3)) {
        return &entry.preset;
      }
      if (same_path(entry.base_url) || same_path(anthropic) || same_path(entry.responses_base_url)) {
        return &entry.preset;
      }
    }
  }
  if (provider.preset_id) {
    const std::string_view id = util::trim_unicode(*provider.preset_id);
    if (!id.empty() && id != "custom") {
      for (const auto& entry : presets) {
        if (entry.preset.id == id) return &entry.preset;
      }
    }
  }
  return nullptr;
}

std::string chat_reasoning_scope(const Provider& provider) {
  return chat_request_detail::trim_trailing_slashes(util::trim_unicode(provider.base_url)) + "|" + provider.model;
}

namespace chat_request_detail {

// One repaired message as Chat message objects appended to `out`; image parts of
// a tool result wait in `pending_user` for the next user turn.
UpstreamResult<void> append_chat_message(json& out, json& pending_user, const LlmMessage& message) {
  const auto flush = [&] {
    if (pending_user.empty()) return;
    out.push_back(json{{"role", "user"}, {"content", std::move(pending_user)}});
    pending_user = json::array();
  };
  {
    const std::string& role = message.role;
    if (role != "system" && role != "developer" && role != "tool") flush();
    if (role == "tool") {
      if (!message.tool_call_id || message.tool_call_id->empty()) {
        return std::unexpected(conversion_error(kToolMessageMissingIdMessage));
      }
      const std::string& id = *message.tool_call_id;
      std::string text = message.content.value_or(std::string{});
      for (const auto& part : message.content_parts) {
        if (const auto* t = std::get_if<LlmContentPart::Text>(&part.value)) {
          text += "\n" + t->text;
        } else {
          const auto& image = std::get<LlmContentPart::ImageUrl>(part.value);
          pending_user.push_back(text_part("Image returned by tool call " + id + ": "));
          pending_user.push_back(image_part(image.url, image.detail));
        }
      }
      out.push_back(json{{"role", "tool"}, {"tool_call_id", id}, {"content", std::move(text)}});
      return {};
    }
    json content;
    if (message.content_parts.empty()) {
      content = message.content.value_or(std::string{});
    } else {
      const auto items = message_content_items(message);
      if (items.empty()) return std::unexpected(conversion_error(kEmptyMultimodalMessage));
      content = json::array();
      for (const auto& item : items) {
        if (item.is_image) {
          if (role == "assistant") return std::unexpected(conversion_error(kAssistantImageMessage));
          content.push_back(image_part(item.text, item.detail));
        } else {
          content.push_back(text_part(item.text));
        }
      }
    }
    json converted{{"role", role}, {"content", std::move(content)}};
    if (role == "assistant" && message.tool_calls && !message.tool_calls->empty()) {
      json calls = json::array();
      for (const auto& call : *message.tool_calls) {
        calls.push_back(json{{"id", call.id},
                             {"type", "function"},
                             {"function", {{"name", call.name}, {"arguments", call.arguments}}}});
      }
      converted["tool_calls"] = std::move(calls);
    }
    out.push_back(std::move(converted));
  }
  return {};
}

// The Chat message objects of a history repaired already.
UpstreamResult<json> convert_repaired_messages(std::span<const LlmMessage> history) {
  json out = json::array();
  json pending_user = json::array();
  for (const auto& message : history) {
    if (auto appended = append_chat_message(out, pending_user, message); !appended) {
      return std::unexpected(appended.error());
    }
  }
  if (!pending_user.empty()) out.push_back(json{{"role", "user"}, {"content", std::move(pending_user)}});
  return out;
}

}  // namespace chat_request_detail

UpstreamResult<nlohmann::json> convert_chat_messages(const std::vector<LlmMessage>& messages) {
  return chat_request_detail::convert_repaired_messages(normalize_tool_history(messages).messages());
}

namespace chat_request_detail {

// The messages array written from the run's kept texts: each repaired message
// converted and written once, system messages merged in front when the endpoint
// wants them merged. Only for histories without content parts, whose messages
// convert one by one.
UpstreamResult<std::string> chat_messages_text(ChatWireMemo& memo, std::span<const LlmMessage> history,
                                               const std::string& scope, bool merge_system) {
  const auto merged = [&](const LlmMessage& message) {
    return merge_system && (message.role == "system" || message.role == "developer");
  };
  std::string joined_system;
  bool any_system = false;
  for (const LlmMessage& message : history) {
    if (!merged(message) || !message.content || message.content->empty()) continue;
    if (any_system) joined_system += "\n\n";
    joined_system += *message.content;
    any_system = true;
  }
  std::string text = "[";
  if (any_system) {
    // The system prompt is most of a short history's bytes: written once while it stays the same.
    memo.append_system(ChatWireMemo::Wire::chat, joined_system, text, [&] {
      return json_compact_text(json{{"role", "system"}, {"content", joined_system}});
    });
  }
  bool any = any_system;
  for (std::size_t i = 0; i < history.size(); ++i) {
    const LlmMessage& message = history[i];
    if (merged(message)) continue;
    if (any) text += ',';
    any = true;
    auto appended = memo.append(ChatWireMemo::Wire::chat, i, message, scope, text, [&]() -> UpstreamResult<std::string> {
      json out = json::array();
      json pending_user = json::array();
      if (auto converted = append_chat_message(out, pending_user, message); !converted) {
        return std::unexpected(converted.error());
      }
      if (message.role == "assistant") echo_message_reasoning(out.front(), message.extras, scope);
      return json_compact_text(out.front());
    });
    if (!appended) return std::unexpected(appended.error());
  }
  text += ']';
  return text;
}

}  // namespace chat_request_detail

UpstreamResult<nlohmann::json> build_chat_completions_body(const Provider& provider,
                                                           const std::vector<LlmMessage>& messages,
                                                           const std::vector<LlmToolDef>& tools,
                                                           const std::optional<nlohmann::json>& options) {
  auto built = build_chat_body(provider, messages, tools, options, nullptr);
  if (!built) return std::unexpected(built.error());
  return std::move(built->body);
}

std::string chat_body_text(const ChatBody& built) {
  return json_object_text_with(built.body, {{"messages", built.messages_text ? &*built.messages_text : nullptr},
                                            {"tools", built.tools_text ? &*built.tools_text : nullptr}});
}

UpstreamResult<ChatBody> build_chat_body(const Provider& provider, const std::vector<LlmMessage>& messages,
                                         const std::vector<LlmToolDef>& tools,
                                         const std::optional<nlohmann::json>& options, ChatWireMemo* memo,
                                         const EndpointFacts* endpoint) {
  using namespace chat_request_detail;
  const ToolHistory history = normalize_kept_tool_history(messages, memo);
  const auto host = endpoint ? endpoint->host : validated_host(provider);
  const bool kept = memo && std::none_of(history.messages().begin(), history.messages().end(),
                                         [](const LlmMessage& m) { return !m.content_parts.empty(); });
  ChatBody built;
  json& body = built.body;
  body = json::object();
  if (kept) {
    auto text = chat_messages_text(*memo, history.messages(), chat_reasoning_scope(provider), host != kOpenAiApiHost);
    if (!text) return std::unexpected(text.error());
    built.messages_text = std::move(*text);
    body["messages"] = json::array();
  } else {
    auto converted = convert_repaired_messages(history.messages());
    if (!converted) return std::unexpected(converted.error());
    body["messages"] = std::move(*converted);
  }
  body["model"] = provider.model;
  body["stream"] = true;
  body["stream_options"] = json{{"include_usage", true}};
  if (!tools.empty()) {
    const auto tool_list = [&] {
      json list = json::array();
      for (const auto& tool : tools) {
        list.push_back(json{{"type", "function"},
                            {"function",
                             {{"name", tool.name},
                              {"description", tool.description},
                              {"parameters", normalize_tool_input_schema(tool.parameters)}}}});
      }
      return list;
    };
    if (memo) {
      std::string text;
      memo->append_tools(ChatWireMemo::Wire::chat, tools, text, [&] { return json_compact_text(tool_list()); });
      built.tools_text = std::move(text);
      body["tools"] = json::array();
    } else {
      body["tools"] = tool_list();
    }
    body["tool_choice"] = "auto";
  }
  const bool options_object = options && options->is_object();
  if (options_object) {
    if (auto temperature = options_temperature(*options)) body["temperature"] = std::clamp(*temperature, 0.0, 2.0);
    if (auto max_tokens = options_max_tokens(*options)) {
      body["max_tokens"] = std::clamp<std::uint64_t>(*max_tokens, 1, 128000);
    }
    if (auto top_p = options_top_p(*options)) body["top_p"] = std::clamp(*top_p, 0.0, 1.0);
    if (auto thinking = thinking_value(*options)) body["thinking"] = std::move(*thinking);
  }

  if (!kept) {
    echo_reasoning(body, history.messages(), chat_reasoning_scope(provider));
    if (host != kOpenAiApiHost) merge_system_messages(body);
  }

  const auto preset = endpoint ? endpoint->preset : resolve_provider_preset(provider);
  const std::string family = preset ? types::canonical_provider_id(preset->id) : std::string("custom");
  const auto copy_reasoning_object = [&] {
    if (!options_object) return;
    if (const auto reasoning = options->find("reasoning"); reasoning != options->end() && reasoning->is_object()) {
      body["reasoning"] = *reasoning;
    }
  };
  if (family == "custom") {
    body.erase("thinking");
    if (host == kOpenRouterApiHost) {
      copy_reasoning_object();
    } else if (options_object) {
      const auto pointer = json::json_pointer("/reasoning/effort");
      if (options->contains(pointer)) body["reasoning_effort"] = options->at(pointer);
    }
  } else if (family == "openrouter") {
    body.erase("thinking");
    copy_reasoning_object();
  }
  return built;
}

}  // namespace hadrel::llm
