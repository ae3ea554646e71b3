#include <hadrel_llm/responses_request.hpp>

#include <hadrel_llm/chat_request.hpp>
#include <hadrel_llm/chat_wire_memo.hpp>
#include <hadrel_llm/json_text.hpp>
#include <hadrel_llm/history_repair.hpp>
#include <hadrel_llm/request_helpers.hpp>

#include <hadrel_util/text.hpp>

#include <algorithm>
#include <map>
#include <set>
#include <span>

namespace hadrel::llm {

namespace responses_request_detail {

using nlohmann::json;

UpstreamError conversion_error(std::string_view message) { return UpstreamError::make(std::string(message)); }

std::optional<std::string> trimmed_non_empty(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string_view trimmed = util::trim_unicode(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

UpstreamResult<json> message_item(const LlmMessage& message) {
  const std::string& role = message.role;
  const bool assistant = role == "assistant";
  if (message.content_parts.empty() && role == "system") {
    return json{{"content", message.content.value_or(std::string{})}, {"role", "system"}};
  }
  json content = json::array();
  if (message.content_parts.empty()) {
    content.push_back(json{{"text", message.content.value_or(std::string{})},
                           {"type", assistant ? "output_text" : "input_text"}});
  } else {
    const auto items = message_content_items(message);
    if (items.empty()) return std::unexpected(conversion_error(kEmptyMultimodalMessage));
    for (const auto& item : items) {
      if (!item.is_image) {
        content.push_back(json{{"text", item.text}, {"type", assistant ? "output_text" : "input_text"}});
        continue;
      }
      if (assistant) return std::unexpected(conversion_error(kAssistantImageMessage));
      json image{{"image_url", item.text}, {"type", "input_image"}};
      if (item.detail && !item.detail->empty()) image["detail"] = *item.detail;
      content.push_back(std::move(image));
    }
  }
  json item{{"content", std::move(content)}, {"role", role}, {"type", "message"}};
  if (assistant) item["status"] = "completed";
  return item;
}

json tool_entry(const LlmToolDef& tool) {
  return json{{"description", tool.description},
              {"name", tool.name},
              {"parameters", normalize_tool_input_schema(tool.parameters)},
              {"type", "function"}};
}

}  // namespace responses_request_detail

namespace responses_request_detail {

// The input items of one repaired message, appended to `input`.
UpstreamResult<void> append_message_items(json& input, const LlmMessage& message) {
  if (message.role == "assistant") {
    if ((message.content && !message.content->empty()) || !message.content_parts.empty()) {
      auto item = message_item(message);
      if (!item) return std::unexpected(item.error());
      input.push_back(std::move(*item));
    }
    if (message.tool_calls) {
      for (const auto& call : *message.tool_calls) {
        input.push_back(json{{"arguments", call.arguments},
                             {"call_id", call.id},
                             {"name", call.name},
                             {"status", "completed"},
                             {"type", "function_call"}});
      }
    }
    return {};
  }
  if (message.role == "tool") {
    if (!message.tool_call_id || message.tool_call_id->empty()) {
      return std::unexpected(conversion_error(kToolMessageMissingIdMessage));
    }
    input.push_back(json{{"call_id", *message.tool_call_id},
                         {"output", message.content.value_or(std::string{})},
                         {"type", "function_call_output"}});
    return {};
  }
  auto item = message_item(message);
  if (!item) return std::unexpected(item.error());
  input.push_back(std::move(*item));
  return {};
}

// The input array written from the run's kept texts: each message's items
// converted and written once.
UpstreamResult<std::string> input_text(ChatWireMemo& memo, std::span<const LlmMessage> history,
                                       std::size_t first_index) {
  std::string text = "[";
  std::string items;
  static const std::string kNoScope;
  for (std::size_t i = 0; i < history.size(); ++i) {
    items.clear();
    auto appended = memo.append(ChatWireMemo::Wire::responses, first_index + i, history[i], kNoScope, items,
                                [&]() -> UpstreamResult<std::string> {
                                  json input = json::array();
                                  if (auto converted = append_message_items(input, history[i]); !converted) {
                                    return std::unexpected(converted.error());
                                  }
                                  // The items without their array's brackets.
                                  std::string written = json_compact_text(input);
                                  return written.substr(1, written.size() - 2);
                                });
    if (!appended) return std::unexpected(appended.error());
    if (items.empty()) continue;
    if (text.size() > 1) text += ',';
    text += items;
  }
  text += ']';
  return text;
}

}  // namespace responses_request_detail

UpstreamResult<nlohmann::json> convert_responses_request(std::string_view model,
                                                         const std::vector<LlmMessage>& messages,
                                                         const std::vector<LlmToolDef>& tools,
                                                         const ResponsesRequestOptions& options) {
  auto built = build_responses_body(model, messages, tools, options, nullptr);
  if (!built) return std::unexpected(std::move(built.error()));
  return std::move(built->body);
}

std::string responses_body_text(const ResponsesBody& built) {
  return json_object_text_with(built.body, {{"input", built.input_text ? &*built.input_text : nullptr},
                                            {"tools", built.tools_text ? &*built.tools_text : nullptr}});
}

UpstreamResult<ResponsesBody> build_responses_body(std::string_view model, const std::vector<LlmMessage>& messages,
                                                   const std::vector<LlmToolDef>& tools,
                                                   const ResponsesRequestOptions& options, ChatWireMemo* memo) {
  using namespace responses_request_detail;
  const auto instructions = trimmed_non_empty(options.instructions);

  std::size_t first = 0;
  if (instructions && options.lift) {
    while (first < messages.size() && messages[first].role == "system") ++first;
  }
  const std::span<const LlmMessage> remaining(messages.data() + first, messages.size() - first);
  const ToolHistory history = normalize_kept_tool_history(remaining, memo);
  const bool any_link = std::any_of(tools.begin(), tools.end(), [](const LlmToolDef& t) { return t.link_id.has_value(); });
  // Tools brought in by a call's result sit between the items: those bodies are written afresh.
  const bool kept = memo != nullptr && !any_link;

  ResponsesBody built;
  json input = json::array();
  if (kept) {
    auto text = input_text(*memo, history.messages(), first);
    if (!text) return std::unexpected(text.error());
    built.input_text = std::move(*text);
  } else {
    for (const auto& message : history.messages()) {
      if (auto appended = append_message_items(input, message); !appended) return std::unexpected(appended.error());
    }
  }

  json top_level = json::array();
  if (!any_link) {
    if (kept && !tools.empty()) {
      std::string text;
      memo->append_tools(ChatWireMemo::Wire::responses, tools, text, [&] {
        json list = json::array();
        for (const auto& tool : tools) list.push_back(tool_entry(tool));
        return json_compact_text(list);
      });
      built.tools_text = std::move(text);
    } else {
      for (const auto& tool : tools) top_level.push_back(tool_entry(tool));
    }
  } else {
    std::set<std::string> output_ids;
    for (const auto& item : input) {
      if (item.value("type", "") == "function_call_output") output_ids.insert(item["call_id"].get<std::string>());
    }
    std::map<std::string, std::vector<const LlmToolDef*>> groups;
    for (const auto& tool : tools) {
      if (tool.link_id && output_ids.contains(*tool.link_id)) {
        groups[*tool.link_id].push_back(&tool);
      } else {
        top_level.push_back(tool_entry(tool));
      }
    }
    json with_groups = json::array();
    std::set<std::string> placed_names;
    for (auto& item : input) {
      const bool is_output = item.value("type", "") == "function_call_output";
      const std::string call_id = is_output ? item["call_id"].get<std::string>() : std::string{};
      with_groups.push_back(std::move(item));
      if (!is_output) continue;
      const auto group = groups.find(call_id);
      if (group == groups.end()) continue;
      json entries = json::array();
      for (const LlmToolDef* tool : group->second) {
        if (!placed_names.insert(tool->name).second) continue;
        entries.push_back(tool_entry(*tool));
      }
      if (entries.empty()) continue;
      with_groups.push_back(json{{"role", "developer"}, {"tools", std::move(entries)}, {"type", "additional_tools"}});
    }
    input = std::move(with_groups);
  }
  const bool top_level_tools = built.tools_text.has_value() || !top_level.empty();

  json& body = built.body;
  body = json::object();
  body["model"] = std::string(model);
  body["input"] = std::move(input);
  body["stream"] = true;
  body["store"] = false;
  if (!tools.empty()) {
    if (top_level_tools) body["tools"] = std::move(top_level);
    body["tool_choice"] = "auto";
  }
  if (auto key = trimmed_non_empty(options.prompt_cache_key)) body["prompt_cache_key"] = *key;
  if (options.parallel_tool_calls) body["parallel_tool_calls"] = *options.parallel_tool_calls;
  if (instructions) body["instructions"] = *instructions;

  const auto& provider_options = options.provider_options;
  if (provider_options && provider_options->is_object()) {
    if (auto temperature = options_temperature(*provider_options)) {
      body["temperature"] = std::clamp(*temperature, 0.0, 2.0);
    }
    if (auto max_tokens = options_max_tokens(*provider_options)) {
      body["max_output_tokens"] = std::clamp<std::uint64_t>(*max_tokens, 1, 128000);
    }
    if (!body.contains("temperature")) {
      if (auto top_p = options_top_p(*provider_options)) body["top_p"] = std::clamp(*top_p, 0.0, 1.0);
    }
    if (const auto reasoning = provider_options->find("reasoning");
        reasoning != provider_options->end() && reasoning->is_object()) {
      body["reasoning"] = *reasoning;
    }
    if (const auto choice = provider_options->find("tool_choice");
        choice != provider_options->end() && body.contains("tools") && top_level_tools &&
        (*choice == "required" || *choice == "auto" || *choice == "none")) {
      body["tool_choice"] = *choice;
    }
  }
  return built;
}

void strip_responses_optional_keys(nlohmann::json& body) {
  if (!body.is_object()) return;
  body.erase("prompt_cache_key");
  body.erase("parallel_tool_calls");
  body.erase("instructions");
}

}  // namespace hadrel::llm
